/*
 * Writes text to a started runner's standard input through a pipe that RunnerProcess owns and
 * closes. It also lets the object be moved so that only one owner ever closes that pipe. While a
 * write runs, SigpipeBlock blocks SIGPIPE on the calling thread, so a reader that has gone away
 * ends the write with EPIPE and does not end the process. Any SIGPIPE that the write itself raised
 * is drained before the thread's old signal mask comes back.
 */
#include "src/local_runner/runner_process.hpp"

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

namespace korvo {

namespace {

// Keeps SIGPIPE from ending the process while this thread writes to a pipe
// whose reader is gone; a SIGPIPE raised meanwhile is taken off this thread
// before the old mask returns.
class SigpipeBlock {
 public:
  // Records whether a SIGPIPE was already pending before blocking, so the destructor drains only a
  // signal that this write caused.
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_) == 0;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() {
    if (!blocked_) return;
    // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting; it is retried
    // only on EINTR. If blocking failed, the mask was never changed and nothing is restored.
    if (raised_ && !was_pending_) {
      const timespec no_wait{0, 0};
      while (sigtimedwait(&pipe_set_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }
  void note_broken_pipe() { raised_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

// The source keeps its pid but gives up the descriptor, so only one object closes the pipe.
RunnerProcess::RunnerProcess(RunnerProcess&& other) noexcept
    : pid_(other.pid_), stdin_fd_(std::exchange(other.stdin_fd_, -1)) {}

RunnerProcess& RunnerProcess::operator=(RunnerProcess&& other) noexcept {
  if (this != &other) {
    // Closes the descriptor this object held before taking the other's, so it is not leaked; the
    // self-check stops it from closing its own pipe.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    pid_ = other.pid_;
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
  }
  return *this;
}

RunnerProcess::~RunnerProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool RunnerProcess::write_line(std::string_view line) {
  if (stdin_fd_ < 0) return false;
  SigpipeBlock block;
  std::size_t written = 0;
  // Loops over short writes until every byte is out; an empty line writes nothing and returns
  // true.
  while (written < line.size()) {
    const ssize_t n = ::write(stdin_fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only EPIPE is noted, so that the destructor drains the SIGPIPE raised with it; every other
      // error just returns false.
      if (errno == EPIPE) block.note_broken_pipe();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace korvo
