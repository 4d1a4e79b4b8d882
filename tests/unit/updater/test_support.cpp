/*
 * Gives the updater tests temporary directories, bounded child-process I/O, a shared certificate
 * authority, minisign keys, a loopback file server, built installs and archives, and a capture of
 * this process's standard error. Subprocess is the core: it forks a program with piped stdin and
 * stdout, buffers stdout, and cuts off every read and wait at a steady-clock deadline through
 * poll, so a stuck child fails a test instead of hanging it. run_tool, the authority, the keys,
 * archives and FileServer all run external tools through it. FileServer reads its port from the
 * server's first stdout line and later request lines from the same stream, while StderrCapture
 * applies the same poll-and-append pattern to a pipe swapped into fd 2.
 */
#include "tests/unit/updater/test_support.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/fixtures/unprivileged.hpp"

namespace updater_test {
namespace {

// Resolves a fixture script by name under KORVO_UPDATER_FIXTURES, a macro the build must define.
std::filesystem::path fixture(std::string_view name) {
  return std::filesystem::path(KORVO_UPDATER_FIXTURES) / name;
}

// Milliseconds left as a poll timeout. A passed deadline gives 0, so poll returns at once instead
// of blocking forever as a negative timeout would. A deadline 2.5 ms ahead truncates to 2.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

}  // namespace

// mkdtemp rewrites the Xs in place, which is why the pattern is a mutable std::string handed over
// through data().
TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "updater-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// The error_code overload makes removal failures silent, so destruction never throws.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Reads every byte; a file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates or creates the file; binary mode keeps NULs and every other byte exactly, which module
// and archive contents rely on.
void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

// Standard Base64 with '=' padding: each group of up to 3 bytes is packed big-endian into 24 bits
// and split into four 6-bit indexes.
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<std::uint8_t>(bytes[i + k]) : 0);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // Only n+1 characters come from the group and the rest are '='. For "Ma", n=2 and group
      // 0x4D6100 give indexes 19, 22 and 4, then '=', so "TWE=".
      out.push_back(k <= n ? ALPHABET[(group >> (18 - 6 * k)) & 0x3F] : '=');
    }
  }
  return out;
}

std::vector<std::string> list_dir(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Lists only direct entries; directory_iterator throws if dir is missing.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorting makes the result independent of the order the filesystem yields entries in.
  std::sort(names.begin(), names.end());
  return names;
}

// Both pipes are close-on-exec so no pipe end leaks into other children. dup2 in the child yields
// fds 0 and 1 without that flag, so they alone survive execv.
Subprocess::Subprocess(const std::vector<std::string>& argv) {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  // The pointers point into argv, which outlives the exec; execv needs the trailing null.
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  // execv searches no PATH, so argv[0] must be a full path. If it cannot run, _exit(127) leaves
  // the copied parent state, such as stdio buffers, unflushed.
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  // The parent keeps stdout's read end and stdin's write end. Closing the child's ends above is
  // what lets read() see end-of-file once the child closes its stdout.
  out_ = out[0];
  in_ = in[1];
}

// Kills and reaps so no child outlives a test. wait() clears pid_ after reaping, so a finished
// child is never signalled.
Subprocess::~Subprocess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

// Performs at most one read of up to 4096 bytes. It returns false on timeout or poll error without
// setting eof_; end of output or a read error sets eof_, which stays set so later calls return at
// once.
bool Subprocess::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  pollfd ready{out_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, remaining_ms(deadline));
  if (polled <= 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(out_, chunk, sizeof chunk);
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Serves buffered lines first, then reads until a newline arrives. The newline is stripped and the
// remainder stays buffered; a final line without a newline is never returned but remains in
// output().
std::optional<std::string> Subprocess::read_line(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    if (const auto end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Drains stdout to its end or the deadline first, so output() holds everything the child wrote
// before its status is taken.
std::optional<int> Subprocess::wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (fill(deadline)) {
  }
  if (!eof_) return std::nullopt;  // the destructor kills it
  // Its output has closed, so it is ending; its exit gets a bound too.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  // The pidfd becomes readable when the process ends, so the exit is waited for under the same
  // deadline instead of by a blocking waitpid.
  if (exited < 0) return std::nullopt;
  pollfd ready{exited, POLLIN, 0};
  const int polled = ::poll(&ready, 1, remaining_ms(deadline));
  ::close(exited);
  int status = 0;
  // After the pidfd signals, waitpid returns without blocking. Clearing pid_ keeps the destructor
  // from killing or reaping again.
  if (polled <= 0 || ::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  pid_ = -1;
  // A death by signal maps the way shells report it, so SIGKILL gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ASSERT_EQ returns only from this helper; the calling test carries on unless it checks for fatal
// failures. The joined command line goes into the failure message.
void run_tool(const std::vector<std::string>& argv) {
  Subprocess tool(argv);
  const auto status = tool.wait();
  std::string command;
  for (const auto& arg : argv) command += arg + " ";
  ASSERT_EQ(status, std::optional<int>(0)) << command << "\n" << tool.output();
}

// Function-local statics build the authority once, on first use, keep its directory until the
// program exits, and are initialised thread-safely. The returned paths are the files the script is
// expected to write there.
const TestPki& test_pki() {
  static TempDir dir;
  static const TestPki pki = [] {
    run_tool({"/bin/sh", fixture("make_test_ca.sh").string(), dir.path().string()});
    return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  }();
  return pki;
}

// -G makes a pair, -W without a password so signing needs no prompt, -f overwrites; both files
// land in this key's own directory.
MinisignKey::MinisignKey() {
  run_tool({"/usr/bin/minisign", "-G", "-W", "-f", "-p", (dir_ / "key.pub").string(), "-s",
            (dir_ / "key.sec").string()});
}

std::string MinisignKey::pubkey_setting() const { return base64(public_file()); }

// Every call writes to the same out.minisig and returns its text, so it overwrites the previous
// signature. -t sets the trusted comment and -l selects the legacy format.
std::string MinisignKey::sign(const std::filesystem::path& file, bool legacy,
                              const std::string& trusted_comment) const {
  const auto out = dir_ / "out.minisig";
  std::vector<std::string> argv = {"/usr/bin/minisign",
                                   "-S",
                                   "-s",
                                   (dir_ / "key.sec").string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   out.string(),
                                   "-t",
                                   trusted_comment};
  if (legacy) argv.push_back("-l");
  run_tool(argv);
  return read_file(out);
}

// The argv lambda runs in the member initialiser because process_ needs the full list when it
// starts; tls also builds the shared authority here. Each listed path becomes a repeated flag
// pair, so trickle {"/a","/b"} gives --trickle /a --trickle /b.
FileServer::FileServer(const std::filesystem::path& root, const Options& options)
    : tls_(options.tls), process_([&] {
        std::vector<std::string> argv = {"/usr/bin/python3", fixture("update_server.py").string(),
                                         "--root", root.string()};
        if (options.tls) {
          const auto& pki = test_pki();
          argv.insert(argv.end(),
                      {"--cert", pki.server_cert.string(), "--key", pki.server_key.string()});
        }
        for (const auto& path : options.truncate) argv.insert(argv.end(), {"--truncate", path});
        for (const auto& path : options.trickle) argv.insert(argv.end(), {"--trickle", path});
        for (const auto& path : options.stall) argv.insert(argv.end(), {"--stall", path});
        for (const auto& rule : options.redirect) argv.insert(argv.end(), {"--redirect", rule});
        return argv;
      }()) {
  // The server's first stdout line is its port. On timeout or early exit the constructor throws
  // with the server's output, and the already built process_ member is destroyed, which kills the
  // server.
  const auto line = process_.read_line();
  if (!line) throw std::runtime_error("the test server did not start: " + process_.output());
  port_ = static_cast<std::uint16_t>(std::stoi(*line));
}

std::string FileServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Lines for other requests are consumed and discarded, so a later wait cannot see them. The
// remaining time is recomputed each round, so the whole wait is bounded, not each line.
bool FileServer::wait_for_request(std::string_view path, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    const auto line = process_.read_line(std::max(
        std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())));
    if (!line) return false;
    if (*line == "GET " + std::string(path)) return true;
  }
}

// readlink -f on $0 finds the script's own directory even when it is started through the bin link.
// grep then extracts the marker from the module beside it, and the character class stops the match
// at the NUL that ends the marker.
std::string stand_in_executable(const std::string& identity) {
  return "#!/bin/sh\n"
         "# KORVO_BUILD_IDENTITY=" +
         identity +
         "\n"
         "here=$(dirname \"$(readlink -f \"$0\")\")\n"
         "module=$(grep -ao 'KORVO_BUILD_IDENTITY=[0-9A-Za-z.+_-]*' \"$here/libshell_gtk.so\")\n"
         "if [ \"$module\" != \"KORVO_BUILD_IDENTITY=" +
         identity +
         "\" ]; then echo \"module of another build: $module\"; exit 101; fi\n"
         "echo \"running " +
         identity + "\"\n";
}

// The length 21 is given explicitly because the literal contains a NUL that would otherwise end
// it. The marker sits between filler runs and is followed by a NUL, where the script's grep match
// ends.
std::string stand_in_module(const std::string& identity) {
  return std::string(
             "\x7f"
             "ELF stand-in module\0",
             21) +
         std::string(3000, '\x01') + "KORVO_BUILD_IDENTITY=" + identity + std::string(1, '\0') +
         std::string(2000, '\x02');
}

// An empty module_identity makes the module match the executable; a different one yields a pair
// whose script exits 101.
std::vector<Member> build_members(const std::string& identity, const std::string& module_identity) {
  return {
      {"korvo-staging", stand_in_executable(identity)},
      {"libshell_gtk.so", stand_in_module(module_identity.empty() ? identity : module_identity)}};
}

// Members are staged on disk and passed to tar by name, in the given order, from inside the
// members directory, so archive paths are relative. Missing parent directories are created on disk
// but are not passed to tar.
std::string make_archive(const std::vector<Member>& members) {
  TempDir staging;
  std::vector<std::string> argv = {"/usr/bin/tar", "--format=ustar",
                                   "-cf",          (staging / "out.tar").string(),
                                   "-C",           (staging / "members").string()};
  std::filesystem::create_directory(staging / "members");
  for (const auto& member : members) {
    const auto path = staging / "members" / member.name;
    std::filesystem::create_directories(path.parent_path());
    switch (member.kind) {
      case Member::Kind::file:
        write_file(path, member.contents);
        break;
      case Member::Kind::symlink:
        std::filesystem::create_symlink(member.contents, path);
        break;
      case Member::Kind::directory:
        std::filesystem::create_directory(path);
        break;
    }
    argv.push_back(member.name);
  }
  run_tool(argv);
  return read_file(staging / "out.tar");
}

// The build directory is the text after '+', so "0.0.14+old1" gives old1. Without a '+', npos+1
// wraps to 0 and the whole identity is used.
TestInstall::TestInstall(const std::string& identity) {
  const std::string build = identity.substr(identity.find('+') + 1);
  std::filesystem::create_directories(root() / build);
  for (const auto& member : build_members(identity))
    write_file(root() / build / member.name, member.contents);
  ::chmod((root() / build / "korvo-staging").c_str(), 0755);
  // Both links are relative, so the layout stays valid under the temporary prefix.
  std::filesystem::create_symlink(build, root() / "current");
  std::filesystem::create_directory(prefix() / "bin");
  std::filesystem::create_symlink("../lib/korvo-staging/current/korvo-staging",
                                  prefix() / "bin/korvo-staging");
}

// Does not follow links. The lstat mode includes the type bits, so snapshots compare equal only if
// no entry was added, removed, retargeted, rewritten or changed in type or mode.
std::string TestInstall::snapshot() const {
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(prefix())) {
    const auto& path = entry.path();
    struct stat info {};
    ::lstat(path.c_str(), &info);
    std::string line = std::filesystem::relative(path, prefix()).string() + " mode " +
                       std::to_string(info.st_mode);
    if (entry.is_symlink()) {
      line += " -> " + std::filesystem::read_symlink(path).string();
    } else if (entry.is_regular_file()) {
      line += " contents " + read_file(path);
    }
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& entry : entries) all += entry + "\n";
  return all;
}

// Starts the program through the bin link, as a user would. A non-zero status, a signal or a
// timeout all yield nothing.
std::optional<std::string> TestInstall::start() const {
  Subprocess program({(prefix() / "bin/korvo-staging").string()});
  const auto status = program.wait();
  if (status != std::optional<int>(0)) return std::nullopt;
  return program.output();
}

// Root bypasses mode bits, so as root the body runs through as_unprivileged_user instead.
// Otherwise dir is made 0555 for the body and then given back its permission bits.
std::string without_write_access(const std::filesystem::path& dir,
                                 const std::function<std::string()>& body) {
  if (::geteuid() != 0) {
    struct stat info {};
    ::stat(dir.c_str(), &info);
    ::chmod(dir.c_str(), 0555);
    std::string result = body();
    ::chmod(dir.c_str(), info.st_mode & 07777);
    return result;
  }
  return korvo::testing::as_unprivileged_user(body);
}

// The socket is created once and kept open for the whole program. Binding to port 0 lets the
// kernel choose a port, which stays reserved, so nothing else can listen on it.
std::uint16_t closed_port() {
  // Bound and never listened on: a connection is refused.
  static const int holder = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return fd;
  }();
  // getsockname reports the chosen port in network byte order.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Flushing first sends earlier buffered output to the real stderr. A duplicate of fd 2 is kept for
// restoring, then fd 2 is pointed at the pipe.
StderrCapture::StderrCapture() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stderr);
  saved_ = ::dup(2);
  ::dup2(fds[1], 2);
  ::close(fds[1]);
  read_ = fds[0];
}

// Drains what is already readable without waiting, restores the saved fd 2, then echoes the
// capture there.
StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  while (drain(std::chrono::steady_clock::now())) {
  }
  ::dup2(saved_, 2);
  ::close(saved_);
  ::close(read_);
  // What was captured stays visible in the test's log.
  if (!text_.empty()) (void)!::write(2, text_.data(), text_.size());
}

// One poll and one read of up to 4096 bytes; returns false when nothing arrives by the deadline or
// the pipe has ended.
bool StderrCapture::drain(std::chrono::steady_clock::time_point deadline) {
  pollfd ready{read_, POLLIN, 0};
  if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) return false;
  char chunk[4096];
  const ssize_t got = ::read(read_, chunk, sizeof chunk);
  if (got <= 0) return false;
  text_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

// Rescans all captured text each round, so earlier lines count again and callers pass running
// totals. With count 0 it returns at once with whatever is already written.
std::vector<std::string> StderrCapture::lines(std::string_view prefix, std::size_t count,
                                              std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Whatever is written already counts, even when nothing is waited for.
  while (drain(std::chrono::steady_clock::now())) {
  }
  while (true) {
    // Only lines whose newline has arrived count.
    std::vector<std::string> found;
    std::size_t start = 0;
    for (auto end = text_.find('\n'); end != std::string::npos;
         start = end + 1, end = text_.find('\n', start)) {
      const std::string_view line(text_.data() + start, end - start);
      if (line.starts_with(prefix)) found.emplace_back(line);
    }
    if (found.size() >= count || remaining_ms(deadline) == 0) return found;
    // Waits for more output only while too few lines match, then rescans.
    drain(deadline);
  }
}

}  // namespace updater_test
