// Helpers of the updater tests: temporary directories, child processes with
// bounded waits, a test certificate authority, minisign keys and a loopback
// file server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds BOUND = 20s;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);
std::string base64(std::string_view bytes);
// The names in `dir`, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);

// A child process; killed and reaped when it goes out of scope.
class Subprocess {
 public:
  // Standard output is read through read_line(); standard input stays open
  // until the child is ended.
  explicit Subprocess(const std::vector<std::string>& argv);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The next line of standard output, or nothing at the bound or at its end.
  std::optional<std::string> read_line(std::chrono::milliseconds bound = BOUND);
  // Reads standard output to its end and reaps the child; the exit status,
  // or nothing when it ran past the bound (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds bound = BOUND);
  const std::string& output() const { return buffer_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// Runs a tool to its end; fails the test with its output when it does not
// exit with status 0.
void run_tool(const std::vector<std::string>& argv);

// Made once per test program.
struct TestPki {
  std::filesystem::path ca;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
const TestPki& test_pki();

// A minisign key pair made by the minisign tool.
class MinisignKey {
 public:
  MinisignKey();
  // The updater's "pubkey" setting: the .pub file, Base64-encoded.
  std::string pubkey_setting() const;
  std::string public_file() const { return read_file(dir_ / "key.pub"); }
  // The .minisig file of `file`; `legacy` makes an "Ed" signature.
  std::string sign(const std::filesystem::path& file, bool legacy = false,
                   const std::string& trusted_comment = "timestamp:0\tfile:update") const;

 private:
  TempDir dir_;
};

// The fixture server over HTTPS (or plain HTTP) serving `root`.
class FileServer {
 public:
  struct Options {
    bool tls = true;
    std::vector<std::string> truncate;
    std::vector<std::string> trickle;
    std::vector<std::string> stall;
    std::vector<std::string> redirect;  // "PATH=LOCATION"
  };
  FileServer(const std::filesystem::path& root, const Options& options);
  explicit FileServer(const std::filesystem::path& root) : FileServer(root, Options{}) {}
  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  // Waits for the request line "GET <path>".
  bool wait_for_request(std::string_view path, std::chrono::milliseconds bound = BOUND);

 private:
  bool tls_;
  std::uint16_t port_ = 0;
  Subprocess process_;
};

// A member of a test archive: a regular file unless it is a link or a
// directory.
struct Member {
  std::string name;
  std::string contents;
  enum class Kind { file, symlink, directory } kind = Kind::file;
};

// A small stand-in for the shipped executable: a script that embeds its
// identity, refuses a module of another build with status 101 and prints
// "running <identity>".
std::string stand_in_executable(const std::string& identity);
// A stand-in module that embeds `identity`.
std::string stand_in_module(const std::string& identity);
// The executable and module of one build, as an archive lists them.
std::vector<Member> build_members(const std::string& identity,
                                  const std::string& module_identity = "");

// A ustar archive made by the tar tool.
std::string make_archive(const std::vector<Member>& members);

// An install in the agreed layout under a temporary prefix:
// lib/korvo-staging/<id>/{korvo-staging,libshell_gtk.so}, "current" naming
// one build, and bin/korvo-staging leading through it.
class TestInstall {
 public:
  explicit TestInstall(const std::string& identity = "0.0.14+old1");
  std::filesystem::path prefix() const { return prefix_.path(); }
  std::filesystem::path root() const { return prefix_ / "lib/korvo-staging"; }
  // Every entry under the prefix: name, type, mode, link target, contents.
  std::string snapshot() const;
  // Starts bin/korvo-staging; its output when it exits with status 0.
  std::optional<std::string> start() const;

 private:
  TempDir prefix_;
};

// Runs `body` where `dir` cannot be written, as with an install the package
// manager owns: as root in a child process of an unprivileged user (every
// directory above `dir` must let it through), otherwise here with `dir`
// made read-only for the while. Returns what `body` returns.
std::string without_write_access(const std::filesystem::path& dir,
                                 const std::function<std::string()>& body);

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

// Captures this process's standard error (fd 2) into a pipe while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // The lines seen so far that start with `prefix`, after waiting up to
  // `bound` for there to be at least `count` of them.
  std::vector<std::string> lines(std::string_view prefix, std::size_t count,
                                 std::chrono::milliseconds bound = BOUND);

 private:
  bool drain(std::chrono::steady_clock::time_point deadline);
  int saved_ = -1;
  int read_ = -1;
  std::string text_;
};

}  // namespace updater_test
