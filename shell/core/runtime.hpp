// The async runtime: worker threads for tasks, a blocking pool that grows
// when all its threads are busy, and a clock that tests can drive.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace shell {

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `work` on a blocking-pool thread.
  void submit_blocking(std::move_only_function<void()> work);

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
