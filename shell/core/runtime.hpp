// The async runtime: worker threads for tasks, a blocking pool that grows
// when all its threads are busy (up to a cap) and gives back threads that
// stay idle, and a clock that tests can drive.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace shell {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` on a blocking-pool thread; past the cap it waits for one.
  void submit_blocking(std::move_only_function<void()> work);

  struct BlockingLimits {
    // Work that never returns holds at most this many threads.
    std::size_t max_threads = 512;
    // A thread with no work for this long ends.
    std::chrono::milliseconds idle_end = std::chrono::seconds(10);
  };
  // For tests; applies to threads from their next wait on.
  void set_blocking_limits(BlockingLimits limits);
  std::size_t blocking_threads() const;
  std::size_t blocking_queued() const;
  // Waits until at most `count` pool threads remain.
  bool wait_for_blocking_threads(std::size_t count, std::chrono::milliseconds bound) const;

  // Replaces the timer clock: sleeps then end only when advance() passes
  // their deadline. For tests.
  void use_manual_clock();
  void advance(std::chrono::milliseconds by);
  // Sleeps waiting on the manual clock (for a test to wait on).
  std::size_t pending_sleeps() const;
  bool wait_for_pending_sleeps(std::size_t count, std::chrono::milliseconds bound) const;

  void shutdown();

  struct Impl;
  Impl& impl() { return *impl_; }
  // Keeps the runtime's internals alive for work that may outlast it.
  std::shared_ptr<Impl> keepalive() const { return impl_; }
  // Keeps the task queue for work outside it that holds a suspended task's
  // completion: release it only after that completion is gone.
  std::shared_ptr<void> hold_queue() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
