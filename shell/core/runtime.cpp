#include "shell/core/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "shell/core/task.hpp"

namespace shell {
namespace {

// A new thread starts whenever work arrives and none is idle, since a body
// may hold its thread for long (a dialog, a lock); past the cap, work waits.
// A thread idle for a while ends, so a burst leaves no threads behind.
struct BlockingPool {
  mutable std::mutex lock;
  std::condition_variable work_ready;
  mutable std::condition_variable threads_changed;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  Runtime::BlockingLimits limits;
  bool stopping = false;

  static void worker(std::shared_ptr<BlockingPool> pool) {
    std::unique_lock held(pool->lock);
    for (;;) {
      ++pool->idle;
      pool->work_ready.wait_for(held, pool->limits.idle_end,
                                [&] { return pool->stopping || !pool->queue.empty(); });
      --pool->idle;
      if (pool->queue.empty()) break;
      auto work = std::move(pool->queue.front());
      pool->queue.pop_front();
      held.unlock();
      work();
      // Whatever the body held goes before the thread counts as idle.
      work = nullptr;
      held.lock();
    }
    --pool->threads;
    pool->threads_changed.notify_all();
  }
};

struct ManualSleep {
  std::chrono::milliseconds deadline;
  std::function<void()> wake;
};

}  // namespace

struct Runtime::Impl {
  // Taken away at shutdown, which destroys the tasks still suspended in it:
  // they hold the app, which holds this runtime. Threads outside the
  // runtime reach it only under the shared lock.
  std::shared_mutex io_lock;
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      io->get_executor()};
  std::vector<std::thread> workers;
  // One worker at a time stays awake after its task.
  std::atomic<bool> spinning{false};
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();

  mutable std::mutex clock_lock;
  mutable std::condition_variable sleeps_changed;
  bool manual = false;
  std::chrono::milliseconds now{0};
  std::list<ManualSleep> sleeps;
  bool shut = false;
  std::once_flag started;

  // Work outside the queue that keeps a suspended task (a blocking body, a
  // callback given away) holds the queue: dropping the task unwinds it
  // through the queue, so the queue goes only when the last hold does.
  std::mutex holds_lock;
  std::size_t holds = 0;
  bool joined = false;

  void release_hold() {
    std::unique_ptr<asio::io_context> doomed;
    {
      std::lock_guard held(holds_lock);
      if (--holds == 0 && joined) {
        std::unique_lock io_held(io_lock);
        doomed = std::move(io);
      }
    }
    doomed.reset();
  }
};

namespace {

// A page's calls come in bursts, each task a few microseconds of work, while
// waking a sleeping thread costs tens: so one worker that has just run a
// task keeps looking for the next for a short while before it sleeps.
constexpr auto kHotSpell = std::chrono::microseconds(1000);

void run_worker(asio::io_context& io, std::atomic<bool>& spinning) {
  while (io.run_one() != 0) {
    if (spinning.exchange(true)) continue;
    auto until = std::chrono::steady_clock::now() + kHotSpell;
    while (!io.stopped() && std::chrono::steady_clock::now() < until) {
      if (io.poll_one() != 0) {
        until = std::chrono::steady_clock::now() + kHotSpell;
      } else {
        std::this_thread::yield();
      }
    }
    spinning.store(false);
  }
}

// The workers start with the first task, not with the runtime: a second
// launch that hands over never creates them, and a first one creates them
// only once the window backend is loaded.
void start_workers(const std::shared_ptr<Runtime::Impl>& impl) {
  std::call_once(impl->started, [&impl] {
    std::lock_guard held(impl->clock_lock);
    if (impl->shut) return;
    unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < count; ++i) {
      impl->workers.emplace_back([impl] { run_worker(*impl->io, impl->spinning); });
    }
  });
}

}  // namespace

Runtime::Runtime() : impl_(std::make_shared<Impl>()) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::submit_blocking(std::move_only_function<void()> work) {
  auto pool = impl_->pool;
  std::lock_guard held(pool->lock);
  if (pool->stopping) return;
  pool->queue.push_back(std::move(work));
  if (pool->idle < pool->queue.size() && pool->threads < pool->limits.max_threads) {
    try {
      std::thread(BlockingPool::worker, pool).detach();
      ++pool->threads;
      return;
    } catch (const std::system_error&) {
      // Out of threads: the work waits for one of the pool's own.
    }
  }
  pool->work_ready.notify_one();
}

void Runtime::set_blocking_limits(BlockingLimits limits) {
  std::lock_guard held(impl_->pool->lock);
  impl_->pool->limits = limits;
  if (impl_->pool->limits.max_threads == 0) impl_->pool->limits.max_threads = 1;
  impl_->pool->work_ready.notify_all();
}

std::size_t Runtime::blocking_threads() const {
  std::lock_guard held(impl_->pool->lock);
  return impl_->pool->threads;
}

std::size_t Runtime::blocking_queued() const {
  std::lock_guard held(impl_->pool->lock);
  return impl_->pool->queue.size();
}

bool Runtime::wait_for_blocking_threads(std::size_t count, std::chrono::milliseconds bound) const {
  auto& pool = *impl_->pool;
  std::unique_lock held(pool.lock);
  return pool.threads_changed.wait_for(held, bound, [&] { return pool.threads <= count; });
}

void Runtime::use_manual_clock() {
  std::lock_guard held(impl_->clock_lock);
  impl_->manual = true;
}

void Runtime::advance(std::chrono::milliseconds by) {
  std::lock_guard held(impl_->clock_lock);
  impl_->now += by;
  for (auto it = impl_->sleeps.begin(); it != impl_->sleeps.end();) {
    if (it->deadline <= impl_->now) {
      it->wake();
      it = impl_->sleeps.erase(it);
    } else {
      ++it;
    }
  }
  impl_->sleeps_changed.notify_all();
}

std::size_t Runtime::pending_sleeps() const {
  std::lock_guard held(impl_->clock_lock);
  return impl_->sleeps.size();
}

bool Runtime::wait_for_pending_sleeps(std::size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock held(impl_->clock_lock);
  return impl_->sleeps_changed.wait_for(held, bound, [&] { return impl_->sleeps.size() >= count; });
}

void Runtime::shutdown() {
  {
    std::lock_guard held(impl_->clock_lock);
    if (impl_->shut) return;
    impl_->shut = true;
  }
  {
    std::lock_guard held(impl_->pool->lock);
    impl_->pool->stopping = true;
    impl_->pool->work_ready.notify_all();
  }
  impl_->guard.reset();
  impl_->io->stop();
  bool on_worker = false;
  for (auto& worker : impl_->workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      on_worker = true;
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  // A task that ends its own app cannot take away the queue it runs from.
  if (on_worker) return;
  // No task runs any more, so no sleep can be added after this.
  std::list<ManualSleep> sleeps;
  {
    std::lock_guard held(impl_->clock_lock);
    sleeps.swap(impl_->sleeps);
  }
  // Destroying the tasks may free the app and with it this runtime: keep
  // the internals until the end, and touch nothing of `this` after.
  auto keep = impl_;
  sleeps.clear();
  std::unique_ptr<asio::io_context> doomed;
  {
    std::lock_guard held(keep->holds_lock);
    keep->joined = true;
    if (keep->holds == 0) {
      std::unique_lock io_held(keep->io_lock);
      doomed = std::move(keep->io);
    }
  }
  doomed.reset();
}

std::shared_ptr<void> Runtime::hold_queue() const {
  {
    std::lock_guard held(impl_->holds_lock);
    ++impl_->holds;
  }
  return std::shared_ptr<void>(nullptr, [impl = impl_](void*) { impl->release_hold(); });
}

asio::io_context& io_context(Runtime& runtime) {
  start_workers(runtime.keepalive());
  return *runtime.impl().io;
}

bool post_to_runtime(Runtime::Impl& impl, std::move_only_function<void()> work) {
  std::shared_lock held(impl.io_lock);
  if (!impl.io) return false;
  asio::post(*impl.io, std::move(work));
  return true;
}

void spawn(const AppHandle& app, Task<void> task) {
  start_workers(app.runtime().keepalive());
  auto& impl = app.runtime().impl();
  std::shared_lock held(impl.io_lock);
  if (impl.io) asio::co_spawn(*impl.io, std::move(task), asio::detached);
}

std::string failed_task_text(const std::string& task, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return "task " + task + " failed: " + error.what();
  } catch (...) {
    return "task " + task + " failed";
  }
}

Task<void> sleep_for(const AppHandle& app, std::chrono::milliseconds duration) {
  auto& impl = app.runtime().impl();
  bool manual;
  {
    std::lock_guard held(impl.clock_lock);
    manual = impl.manual;
  }
  if (!manual) {
    asio::steady_timer timer(*impl.io, duration);
    std::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_return;
  }
  // Registered only once this coroutine is suspended, so an advance() that
  // comes right after can never miss it.
  auto wait = [&impl, duration](auto handler) {
    auto done = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard held(impl.clock_lock);
    impl.sleeps.push_back({impl.now + duration, [&impl, done] {
                             post_to_runtime(impl, [done]() mutable { std::move (*done)(); });
                           }});
    impl.sleeps_changed.notify_all();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait),
                                                                       asio::use_awaitable);
}

}  // namespace shell
