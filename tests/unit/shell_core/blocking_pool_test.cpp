/*
 * Tests the app runtime's blocking pool. Submitted bodies start threads up to max_threads and
 * queue past that cap, idle threads end once idle_end passes, and they are reused within it. Gate
 * holds every body at a shared condition until it is released. The test can wait for an exact
 * count of bodies waiting or passed, then read blocking_threads and blocking_queued. The last test
 * runs coroutine tasks that co_await blocking under a cap of two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "shell/core/app.hpp"
#include "shell/core/task.hpp"
#include "shell/headless/test_app.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

// Returns null if the app did not start, for the caller's ASSERT_TRUE to catch.
std::unique_ptr<headless::TestApp> start_app() {
  auto started = headless::TestApp::start([](BackendFactory backend) {
    AppBuilder builder;
    return builder.build(AppContext{}, backend);
  });
  return started ? std::move(*started) : nullptr;
}

// Holds every body that waits on it until released.
struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  // waiting counts bodies blocked in pass right now, and passed counts those released.
  std::size_t waiting = 0;
  std::size_t passed = 0;

  // Counts itself as waiting and notifies before blocking, so a wait() on the test thread can see
  // each arrival.
  void pass() {
    std::unique_lock held(lock);
    ++waiting;
    changed.notify_all();
    changed.wait(held, [&] { return open; });
    --waiting;
    ++passed;
    changed.notify_all();
  }
  // Returns false if the condition has not held by the time the bound runs out, which the cap test
  // relies on for its negative check.
  bool wait(std::function<bool()> condition, std::chrono::milliseconds bound = 10s) {
    std::unique_lock held(lock);
    return changed.wait_for(held, bound, condition);
  }
  void release() {
    std::lock_guard held(lock);
    open = true;
    changed.notify_all();
  }
};

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsOthers) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto& runtime = app->handle().runtime();
  // With idle_end at 50ms, the eight threads end soon after their bodies return.
  runtime.set_blocking_limits({.max_threads = 512, .idle_end = 50ms});
  Gate gate;
  for (int i = 0; i < 8; ++i) runtime.submit_blocking([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait([&] { return gate.waiting == 8; }));
  EXPECT_EQ(runtime.blocking_threads(), 8u);
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.passed == 8; }));
  // Every thread has ended, so the body submitted next needs a new thread, and it still runs.
  EXPECT_TRUE(runtime.wait_for_blocking_threads(0, 10s)) << runtime.blocking_threads();

  std::promise<void> ran;
  runtime.submit_blocking([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(BlockingPool, IdleThreadsStayWithinTheIdleTime) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto& runtime = app->handle().runtime();
  // An idle time of one hour keeps the three finished threads alive.
  runtime.set_blocking_limits({.max_threads = 512, .idle_end = 1h});
  Gate gate;
  for (int i = 0; i < 3; ++i) runtime.submit_blocking([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait([&] { return gate.waiting == 3; }));
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.passed == 3; }));
  // Done, and idle: the next body takes one of them instead of a new one.
  std::promise<void> ran;
  runtime.submit_blocking([&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  // Still three threads, so the new body reused an idle one.
  EXPECT_EQ(runtime.blocking_threads(), 3u);
}

TEST(BlockingPool, BodiesThatNeverReturnHoldNoMoreThanTheCap) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto& runtime = app->handle().runtime();
  runtime.set_blocking_limits({.max_threads = 6, .idle_end = 50ms});
  Gate gate;
  constexpr std::size_t kFlood = 200;
  // With a cap of 6, 200 bodies give 6 running threads and 194 queued.
  for (std::size_t i = 0; i < kFlood; ++i) runtime.submit_blocking([&] { gate.pass(); });
  ASSERT_TRUE(gate.wait([&] { return gate.waiting == 6; }));
  EXPECT_EQ(runtime.blocking_threads(), 6u);
  EXPECT_EQ(runtime.blocking_queued(), kFlood - 6);
  // Waiting 100ms without the count rising above 6 shows no extra thread starts past the cap.
  EXPECT_FALSE(gate.wait([&] { return gate.waiting > 6; }, 100ms)) << "past the cap";

  // The queued work runs once the held threads come back.
  gate.release();
  ASSERT_TRUE(gate.wait([&] { return gate.passed == kFlood; }));
  EXPECT_TRUE(runtime.wait_for_blocking_threads(0, 10s));
}

// Fifty tasks each await a body that returns its own index. done counts those that got back their
// own value, which shows every task resumed even though only two threads run.
TEST(BlockingPool, AwaitedBodiesStillResumeTheirTasksUnderTheCap) {
  auto app = start_app();
  ASSERT_TRUE(app);
  auto& runtime = app->handle().runtime();
  runtime.set_blocking_limits({.max_threads = 2, .idle_end = 10s});
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    spawn(app->handle(), [](AppHandle app, std::atomic<int>& done, int i) -> Task<void> {
      auto body = [i] { return i; };
      auto got = co_await blocking(app, "body", body);
      if (got && *got == i) ++done;
    }(app->handle(), done, i));
  }
  EXPECT_TRUE(app->wait_until([&] { return done.load() == 50; }));
  EXPECT_LE(runtime.blocking_threads(), 2u);
}

}  // namespace
}  // namespace shell
