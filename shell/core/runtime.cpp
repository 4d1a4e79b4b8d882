#include "shell/core/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "shell/core/task.hpp"

namespace shell {
namespace {

// Threads wait for work and live until shutdown; a new one starts whenever
// work arrives and none is idle, since a body may hold its thread for long
// (a dialog, a lock).
struct BlockingPool {
  std::mutex lock;
  std::condition_variable work_ready;
  std::deque<std::move_only_function<void()>> queue;
  std::size_t idle = 0;
  bool stopping = false;

  static void worker(std::shared_ptr<BlockingPool> pool) {
    std::unique_lock held(pool->lock);
    for (;;) {
      ++pool->idle;
      pool->work_ready.wait(held, [&] { return pool->stopping || !pool->queue.empty(); });
      --pool->idle;
      if (pool->queue.empty()) return;
      auto work = std::move(pool->queue.front());
      pool->queue.pop_front();
      held.unlock();
      work();
      held.lock();
    }
  }
};

struct ManualSleep {
  std::chrono::milliseconds deadline;
  std::function<void()> wake;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> pool = std::make_shared<BlockingPool>();

  mutable std::mutex clock_lock;
  mutable std::condition_variable sleeps_changed;
  bool manual = false;
  std::chrono::milliseconds now{0};
  std::list<ManualSleep> sleeps;
  bool shut = false;
  std::once_flag started;
};

namespace {

// The workers start with the first task, not with the runtime: a second
// launch that hands over never creates them, and a first one creates them
// only once the window backend is loaded.
void start_workers(Runtime::Impl& impl) {
  std::call_once(impl.started, [&impl] {
    std::lock_guard held(impl.clock_lock);
    if (impl.shut) return;
    unsigned count = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < count; ++i) impl.workers.emplace_back([io = &impl.io] { io->run(); });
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
  if (pool->idle < pool->queue.size()) {
    std::thread(BlockingPool::worker, pool).detach();
  } else {
    pool->work_ready.notify_one();
  }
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
  impl_->io.stop();
  for (auto& worker : impl_->workers) {
    if (worker.get_id() == std::this_thread::get_id()) {
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
}

asio::io_context& io_context(Runtime& runtime) {
  start_workers(runtime.impl());
  return runtime.impl().io;
}

void spawn(const AppHandle& app, Task<void> task) {
  asio::co_spawn(io_context(app.runtime()), std::move(task), asio::detached);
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
    asio::steady_timer timer(impl.io, duration);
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
                             asio::post(impl.io, [done]() mutable { std::move (*done)(); });
                           }});
    impl.sleeps_changed.notify_all();
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(wait),
                                                                       asio::use_awaitable);
}

}  // namespace shell
