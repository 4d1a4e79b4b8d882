// A started runner process: its id and an optional pipe to its standard input.
#pragma once

#include <sys/types.h>
#include <string_view>

namespace korvo {

class RunnerProcess {
 public:
  RunnerProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  RunnerProcess(RunnerProcess&& other) noexcept;
  RunnerProcess& operator=(RunnerProcess&& other) noexcept;
  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;
  // Closes the pipe; the process is not ended.
  ~RunnerProcess();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return stdin_fd_ >= 0; }
  // Writes the whole line; false on any failure.
  bool write_line(std::string_view line);

 private:
  pid_t pid_;
  int stdin_fd_;
};

}  // namespace korvo
