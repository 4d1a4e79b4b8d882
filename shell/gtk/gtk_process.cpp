// Starting a process and waiting for it, off the main thread.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

#include "shell/gtk/gtk_backend.hpp"

extern char** environ;

namespace shell::gtk {

std::expected<ProcessExit, std::string> GtkBackend::run_process(
    const std::vector<std::string>& argv) {
  // An empty argv is refused before spawning, since posix_spawnp takes the program to search for
  // from the first argument.
  if (argv.empty()) return std::unexpected(os_error(EINVAL));
  std::vector<char*> args;
  // posix_spawnp takes non-const char pointers. The pointers stay valid because the caller's
  // strings outlive the call.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // The argument list must end with a null pointer.
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int failed = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ)) {
    return std::unexpected(os_error(failed));
  }
  int status = 0;
  // A wait cut short by a signal is retried. Any other wait failure is returned as an error.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  ProcessExit exit;
  // Only one of code and signal is set: code for a normal exit, signal for a child killed by a
  // signal.
  if (WIFEXITED(status)) exit.code = std::uint32_t(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

}  // namespace shell::gtk
