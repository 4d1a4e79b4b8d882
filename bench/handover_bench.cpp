// Exec-to-exit time of a second launch that hands over to a running
// instance, beside a bare start of a program linked against WebKitGTK and of
// an empty program. Needs a display and a session bus for the first instance:
//   xvfb-run -a dbus-run-session -- ./handover_bench
// Paths come from the build; KORVO_E2E_BINARY and KORVO_WEBKIT_BARE override.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// The parent's environment, passed unchanged to the baseline launches and filtered for the first
// instance.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// An environment variable that is unset or empty falls back to the value fixed at build time.
std::string configured(const char* env, const char* fallback) {
  const char* value = std::getenv(env);
  return value && *value ? value : fallback;
}

// argv[0] must be a full path, because posix_spawn does not search PATH. The pointers in args
// point into argv's strings, so argv must outlive the call. Returns -1 when the spawn fails.
pid_t spawn(const std::vector<std::string>& argv, char** env) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), env) != 0) return -1;
  return pid;
}

// Retries when a signal interrupts the wait. A normal exit gives its exit code and a signal death
// gives 128 plus the signal, so a SIGKILL (9) reads as 137. Any other waitpid failure gives -1.
int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A first instance in a private set of XDG directories, for the whole run.
class FirstInstance {
 public:
  // Drops HOME and every XDG_ variable of the parent and points them at the temporary root. The
  // first instance and every timed launch therefore share one runtime directory, apart from the
  // user's session.
  FirstInstance() {
    char pattern[] = "/tmp/korvo-handover-bench-XXXXXX";
    root_ = mkdtemp(pattern);
    fs::create_directories(root_ / "runtime");
    // The runtime directory is made owner-only.
    fs::permissions(root_ / "runtime", fs::perms::owner_all);
    for (char** at = environ; *at; ++at) {
      std::string entry = *at;
      if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
      env_text_.push_back(entry);
    }
    env_text_.push_back("HOME=" + (root_ / "home").string());
    env_text_.push_back("XDG_RUNTIME_DIR=" + (root_ / "runtime").string());
    env_text_.push_back("XDG_DATA_HOME=" + (root_ / "home/.local/share").string());
    env_text_.push_back("XDG_CONFIG_HOME=" + (root_ / "home/.config").string());
    env_text_.push_back("XDG_CACHE_HOME=" + (root_ / "home/.cache").string());
    env_text_.push_back("NO_AT_BRIDGE=1");
    // env_text_ is complete before this loop, because a later push_back could reallocate it and
    // leave these pointers dangling.
    for (auto& entry : env_text_) env_.push_back(entry.data());
    env_.push_back(nullptr);

    binary_ = configured("KORVO_E2E_BINARY", KORVO_E2E_BINARY);
    pid_ = spawn({binary_}, env_.data());
    // Its socket appears once it listens.
    auto socket = root_ / "runtime" / "example.korvo.desktop.staging.sock";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for up to 30 s. If the process exits first, it is reaped here and pid_ is
    // set to -1, so the destructor does not signal it.
    while (pid_ > 0 && !fs::exists(socket)) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // After a timeout the process may still be running but counts as not ready; the destructor
    // still kills it.
    ready_ = pid_ > 0 && fs::exists(socket);
  }

  // Kills and reaps the first instance so no zombie is left. remove_all is given an error_code so
  // that destruction cannot throw.
  ~FirstInstance() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  bool ready() const { return ready_; }
  const std::string& binary() const { return binary_; }
  char** env() { return env_.data(); }

 private:
  fs::path root_;
  std::vector<std::string> env_text_;
  std::vector<char*> env_;
  std::string binary_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Each iteration is one spawn plus the wait for its exit, so the time measured runs from exec to
// exit. A failed spawn or a nonzero exit stops the benchmark with an error.
void time_launches(benchmark::State& state, const std::vector<std::string>& argv, char** env) {
  for (auto _ : state) {
    pid_t pid = spawn(argv, env);
    if (pid < 0) {
      state.SkipWithError(("cannot start " + argv[0]).c_str());
      return;
    }
    int code = wait_exit(pid);
    if (code != 0) {
      state.SkipWithError((argv[0] + " exited with " + std::to_string(code)).c_str());
      return;
    }
  }
}

void BM_HandOver(benchmark::State& state) {
  // Static, so one first instance is started on the first call and serves every iteration. It is
  // torn down at program exit.
  static FirstInstance first;
  if (!first.ready()) {
    state.SkipWithError("no first instance: run under xvfb-run -a dbus-run-session --");
    return;
  }
  // The same binary with the same environment finds the running instance's socket and must exit 0.
  time_launches(state, {first.binary()}, first.env());
}

void BM_BareWebKitStart(benchmark::State& state) {
  time_launches(state, {configured("KORVO_WEBKIT_BARE", KORVO_WEBKIT_BARE)}, environ);
}

void BM_EmptyProgramStart(benchmark::State& state) { time_launches(state, {"/bin/true"}, environ); }

}  // namespace

// Real time is used because the work happens in child processes, which the benchmark thread's CPU
// time would not count.
BENCHMARK(BM_HandOver)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareWebKitStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_EmptyProgramStart)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
