/*
 * Tests the shell runtime through a headless TestApp. Covered are blocking bodies and their
 * failure text, growth of the blocking pool, callbacks resumed from other threads, a manual clock
 * that ends sleeps only at their deadline, and an app teardown that destroys pending tasks. Two
 * PoisonableMutex tests check that only an exception passing through a holder breaks the lock.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "shell/core/app.hpp"
#include "shell/core/poisonable_mutex.hpp"
#include "shell/core/task.hpp"
#include "shell/headless/test_app.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Starts an app built by a default AppBuilder, optionally on a manual clock. Returns nullptr on
// failure so callers can ASSERT_TRUE the result.
std::unique_ptr<headless::TestApp> start_app(bool manual_clock = false) {
  auto started = headless::TestApp::start(
      [](BackendFactory backend) {
        AppBuilder builder;
        return builder.build(AppContext{}, backend);
      },
      {}, {.manual_clock = manual_clock});
  return started ? std::move(*started) : nullptr;
}

// Spawns a wrapper coroutine that awaits `task` and fulfils a promise, then waits at most `bound`
// and returns nullopt on timeout. The promise is shared so it stays alive if the wait gives up
// before the coroutine finishes.
template <class T>
std::optional<T> await_result(const AppHandle& app, Task<T> task,
                              std::chrono::milliseconds bound = 10s) {
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  spawn(app, [](Task<T> task, std::shared_ptr<std::promise<T>> done) -> Task<void> {
    done->set_value(co_await std::move(task));
  }(std::move(task), done));
  if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(Runtime, BlockingBodyResultAndFailureText) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto sum = [] { return 2 + 2; };
  // blocking yields an expected-like result, so **fine unwraps the optional and then the result.
  auto fine = await_result(app->handle(), blocking(app->handle(), "sum", sum));
  ASSERT_TRUE(fine);
  EXPECT_EQ(**fine, 4);
  auto probe = []() -> int { throw std::runtime_error("disk gone"); };
  auto failed = await_result(app->handle(), blocking(app->handle(), "probe", probe));
  ASSERT_TRUE(failed);
  // A thrown exception becomes the text "task <name> failed: <what()>".
  EXPECT_EQ(failed->error(), "task probe failed: disk gone");
}

TEST(Runtime, BlockingPoolGrowsWhileAllThreadsAreBusy) {
  auto app = start_app();
  ASSERT_TRUE(app);
  // The first body holds its thread until the second has run.
  std::promise<void> second_ran;
  auto second = second_ran.get_future().share();
  std::promise<bool> first_saw;
  app->handle().runtime().submit_blocking(
      [&] { first_saw.set_value(second.wait_for(10s) == std::future_status::ready); });
  app->handle().runtime().submit_blocking([&] { second_ran.set_value(); });
  EXPECT_TRUE(first_saw.get_future().get());
}

TEST(Runtime, WaitForCallbackResumesWithTheValueFromAnyThread) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto pick = [](auto done) {
    // The callback is completed from a detached thread, not from a runtime thread.
    std::thread([done]() mutable { done(std::string("picked")); }).detach();
  };
  auto got = await_result(app->handle(), wait_for_callback<std::string>(app->handle(), pick));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "picked");
}

TEST(Runtime, ManualClockEndsSleepsOnlyAtTheirDeadline) {
  auto app = start_app(true);
  ASSERT_TRUE(app);
  auto& runtime = app->handle().runtime();
  std::atomic<bool> woke{false};
  spawn(app->handle(), [](AppHandle app, std::atomic<bool>& woke) -> Task<void> {
    // 21600 s is six hours, which only the manual clock can reach in a test.
    co_await sleep_for(app, 21600s);
    woke = true;
  }(app->handle(), woke));
  // Waiting until the sleep is registered keeps the advances that follow from running before the
  // sleep exists.
  ASSERT_TRUE(runtime.wait_for_pending_sleeps(1, 10s));
  // One second short of the deadline leaves the sleep pending, and the final second ends it.
  runtime.advance(21599s);
  EXPECT_EQ(runtime.pending_sleeps(), 1u);
  EXPECT_FALSE(woke);
  runtime.advance(1s);
  EXPECT_EQ(runtime.pending_sleeps(), 0u);
  EXPECT_TRUE(app->wait_until([&] { return woke.load(); }));
}

TEST(Runtime, AFinishedAppDestroysTheTasksStillWaitingAndIsFreed) {
  for (bool manual_clock : {false, true}) {
    auto app = start_app(manual_clock);
    ASSERT_TRUE(app);
    // A weak reference shows whether resetting the app frees its core. The flag is shared so it
    // outlives the destroyed coroutine frame.
    std::weak_ptr<AppCore> core = app->handle().core();
    auto resumed = std::make_shared<std::atomic<bool>>(false);
    spawn(app->handle(),
          [](AppHandle app, std::shared_ptr<std::atomic<bool>> resumed) -> Task<void> {
            co_await sleep_for(app, 21600s);
            *resumed = true;
          }(app->handle(), resumed));
    if (manual_clock) {
      // On the manual clock the sleep must be pending before the reset, so the task is parked
      // rather than not yet started.
      ASSERT_TRUE(app->handle().runtime().wait_for_pending_sleeps(1, 10s));
    }
    app.reset();
    EXPECT_TRUE(core.expired()) << "manual clock: " << manual_clock;
    EXPECT_FALSE(*resumed) << "manual clock: " << manual_clock;
  }
}

TEST(PoisonableMutex, AnExceptionLeavingAHolderBreaksItForGood) {
  // The first argument is the error text returned to every lock attempt once the mutex is broken,
  // and 1 is the guarded value.
  PoisonableMutex<int> lock("Local setup is unavailable", 1);
  {
    auto held = lock.lock();
    ASSERT_TRUE(held);
    **held = 2;
  }
  EXPECT_FALSE(lock.is_broken());
  // The exception leaves the scope while `held` is alive, which breaks the lock. Both later
  // attempts fail, so the break is permanent.
  try {
    auto held = lock.lock();
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock.is_broken());
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = lock.lock();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Local setup is unavailable");
  }
}

TEST(PoisonableMutex, AHolderInsideACatchBlockDoesNotBreakIt) {
  PoisonableMutex<> lock("broken");
  // The exception is already caught when the guard is taken and released, so no exception leaves
  // the holder.
  try {
    throw std::runtime_error("earlier failure");
  } catch (const std::runtime_error&) {
    auto held = lock.lock();
    ASSERT_TRUE(held);
  }
  EXPECT_FALSE(lock.is_broken());
}

}  // namespace
}  // namespace shell
