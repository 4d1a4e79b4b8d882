// The transfers' helper process: what it keeps out of this process, and how
// its faults are reported and cleaned up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>
#include <sstream>

#include "shell/facilities/updater/updater_transport.hpp"
#include "shell/facilities/updater/updater_transport_protocol.hpp"
#include "tests/fixtures/scoped_env.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using korvo::testing::ScopedEnv;
namespace protocol = shell::transport_protocol;

// Empty when the file cannot be read: a process of the machine's may end
// between the listing of /proc and the read of its files.
std::string slurp(const std::filesystem::path& path) {
  // Reads in 4096-byte pieces until read returns 0 at the end or -1 on an error, appending each
  // piece as it arrives.
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, std::size_t(got));
  ::close(fd);
  // A read that fails partway leaves got at -1, so the caller gets an empty string rather than a
  // partial text and treats a half-read /proc file like one that could not be opened.
  return got < 0 ? std::string() : text;
}

// A process's open descriptors and what each one is.
std::map<std::string, std::string> open_fds(const std::string& pid = "self") {
  // Keys are descriptor numbers as text, such as "3"; values are link targets such as "/dev/null"
  // or "pipe:[...]". Comparing two of these maps before and after a body shows any descriptor that
  // was left open or closed.
  std::map<std::string, std::string> fds;
  const std::filesystem::path dir = "/proc/" + pid + "/fd";
  // directory_iterator throws if the directory cannot be opened, for instance when the pid has
  // already exited, and that fails the calling test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    // The listing's own descriptor is gone once it is read.
    if (error || target.string().starts_with("/proc/")) continue;
    fds[entry.path().filename().string()] = target.string();
  }
  return fds;
}

// The children of this process, zombies included.
std::set<pid_t> children() {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    pid_t pid = 0;
    const std::string name = entry.path().filename().string();
    // Only numeric entries of /proc are processes; names such as "self" or "meminfo" do not start
    // with a digit, so from_chars fails on them and they are skipped.
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    const std::string stat = slurp(entry.path() / "stat");
    // The command name in parentheses may itself hold spaces or ')', so the fields are read after
    // the last ')'; close + 2 steps over that ')' and the following space.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "pid (comm) state ppid ..."
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    // A zombie still lists its parent here, which is why unreaped children show up in the
    // snapshot.
    if (parent == ::getpid()) found.insert(pid);
  }
  return found;
}

// The one running helper among this process's children.
std::optional<pid_t> helper_pid() {
  // The set is ordered by pid, so if several children match, the lowest pid is returned. cmdline
  // separates arguments with NULs, and the search matches inside any one of them.
  for (const pid_t pid : children()) {
    if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find(protocol::HELPER_ARGUMENT) !=
        std::string::npos) {
      return pid;
    }
  }
  return std::nullopt;
}

std::expected<void, std::string> fetch(bool download, const std::string& url,
                                       const shell::HttpsGetOptions& options) {
  // Lets one test drive both kinds of transfer: the get's body is thrown away, and the download
  // goes into an anonymous temporary file that fclose deletes.
  if (!download) {
    auto body = shell::https_get(url, options);
    if (!body) return std::unexpected(body.error());
    return {};
  }
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return std::unexpected(std::string("no temporary file"));
  auto done = shell::https_download(url, options, ::fileno(file));
  std::fclose(file);
  return done;
}

// Scans the text of a /proc/<pid>/maps file for path fragments of the transfer and TLS libraries;
// any one match is enough.
bool maps_tls_libraries(const std::string& maps) {
  for (const char* name : {"/libcurl", "/libssl.", "/libcrypto.", "/libgnutls", "/libnghttp2",
                           "/libssh2", "/libldap"}) {
    if (maps.find(name) != std::string::npos) return true;
  }
  return false;
}

class UpdaterTransport : public ::testing::Test {
 protected:
  // "small" is 5000 bytes, which is more than the 4096-byte bound set below, so tests that want
  // the whole file raise max_bytes to 5000. "slow" is stalled by the server, which keeps a
  // transfer in flight.
  void SetUp() override {
    write_file(root_ / "small", std::string(5000, 's'));
    write_file(root_ / "slow", std::string(2000, 't'));
    (void)test_pki();
    (void)closed_port();
    // With this bound, a fetch of "small" runs past max_bytes unless a test raises it.
    options_.max_bytes = 4096;
    options_.extra_ca_file = test_pki().ca;
  }

  // Runs `body`, then checks it left no helper, zombie or descriptor behind.
  template <class Body>
  void leaves_nothing(Body body) {
    // Snapshots are taken before the body runs. An ASSERT that fails inside the body only returns
    // from the lambda, so both comparisons still run afterwards.
    const auto fds = open_fds();
    const auto kids = children();
    body();
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(children(), kids);
  }

  TempDir root_;
  // root_ is declared first, so it is constructed before server_ uses root_.path().
  FileServer server_{root_.path(), {.stall = {"/slow"}}};
  shell::HttpsGetOptions options_;
};

TEST_F(UpdaterTransport, AGetLeavesLibcurlAndTlsOutOfThisProcessAndReportsProgress) {
  // Exactly the size of "small", so the whole body fits the bound.
  options_.max_bytes = 5000;
  std::size_t received = 0;
  std::optional<std::uint64_t> announced;
  options_.on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    announced = total;
  };
  leaves_nothing([&] {
    const auto body = shell::https_get(server_.url("/small"), options_);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(std::string(body->begin(), body->end()), std::string(5000, 's'));
  });
  EXPECT_EQ(received, 5000u);
  EXPECT_EQ(announced, std::optional<std::uint64_t>(5000));
  // After a complete transfer, none of the libraries that did the work are mapped into this
  // process.
  EXPECT_FALSE(maps_tls_libraries(slurp("/proc/self/maps"))) << slurp("/proc/self/maps");
}

TEST_F(UpdaterTransport, ADownloadGoesStraightIntoTheFileWithProgress) {
  options_.max_bytes = 5000;
  std::size_t received = 0;
  options_.on_chunk = [&](std::size_t length, std::optional<std::uint64_t>) { received += length; };
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  leaves_nothing([&] {
    const auto done = shell::https_download(server_.url("/small"), options_, ::fileno(file));
    ASSERT_TRUE(done) << done.error();
  });
  // The buffer is larger than the 5000 expected bytes, so any extra bytes written would show. The
  // resize keeps only what pread reports it read from offset 0.
  std::string written(6000, '\0');
  written.resize(::pread(::fileno(file), written.data(), written.size(), 0));
  std::fclose(file);
  EXPECT_EQ(written, std::string(5000, 's'));
  EXPECT_EQ(received, 5000u);
}

TEST_F(UpdaterTransport, AHelperKilledMidTransferIsReportedAndReaped) {
  options_.max_bytes = 5000;
  // Inherited by any child that is not careful.
  const auto marker = root_ / "not-for-the-helper";
  write_file(marker, "");
  // Opened without O_CLOEXEC on purpose, so this descriptor crosses an exec unless the helper's
  // launch closes it.
  const int inheritable = ::open(marker.c_str(), O_RDONLY);
  ASSERT_GE(inheritable, 0);
  std::string helper_maps;
  std::map<std::string, std::string> helper_fds;
  int chunks = 0;
  options_.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) {
    // Only the first chunk does the work; later calls just count, and chunks ends at 1 if the kill
    // stops the transfer.
    if (chunks++ > 0) return;
    const auto pid = helper_pid();
    ASSERT_TRUE(pid);
    // The server sends no more, so it is mid-transfer now.
    helper_maps = slurp("/proc/" + std::to_string(*pid) + "/maps");
    helper_fds = open_fds(std::to_string(*pid));
    ::kill(*pid, SIGKILL);
  };
  for (const bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "get");
    // Reset for each kind of transfer, so the check of 1 below applies to each pass separately.
    chunks = 0;
    leaves_nothing([&] {
      const auto done = fetch(download, server_.url("/slow"), options_);
      ASSERT_FALSE(done);
      // Signal 9 is the SIGKILL sent from the callback; leaves_nothing then shows that the killed
      // helper was reaped.
      EXPECT_EQ(done.error(), "the HTTPS helper ended by signal 9 (Killed)");
    });
    EXPECT_EQ(chunks, 1);
    // The libraries this process never maps were the helper's.
    EXPECT_TRUE(maps_tls_libraries(helper_maps));
    // The helper's standard input and output are /dev/null, descriptor 3 is a pipe, and on a
    // download descriptor 4 is the temporary file.
    EXPECT_EQ(helper_fds["0"], "/dev/null");
    EXPECT_EQ(helper_fds["1"], "/dev/null");
    EXPECT_TRUE(helper_fds["3"].starts_with("pipe:")) << helper_fds["3"];
    if (download) {
      EXPECT_TRUE(helper_fds["4"].starts_with("/tmp/")) << helper_fds["4"];
    }
    // Beyond those only what libcurl opened itself: sockets, its resolver's
    // pipes and its CA bundle.
    for (const auto& [fd, target] : helper_fds) {
      // The marker descriptor opened above must not appear among the helper's descriptors.
      EXPECT_NE(target, marker.string()) << fd;
    }
  }
  ::close(inheritable);
}

TEST_F(UpdaterTransport, AFaultyHelperIsReportedKilledAndReaped) {
  const std::string protocol_error = "the HTTPS helper broke the protocol: ";
  struct Case {
    const char* fault;
    bool download;
    std::string error;
    std::size_t chunks = 0;
  };
  // The fault name reaches the helper through the environment. 4294967295 is 2^32−1. A text of
  // 4096 bytes comes back whole while 4097 is refused. The cases where chunks is 1 get one chunk
  // through before the error.
  const Case cases[] = {
      {"unknown record", false, protocol_error + "a record of unknown type 127"},
      {"huge record", true, protocol_error + "a record of type 1 with 4294967295 bytes"},
      {"long text", false, protocol_error + "a record of type 3 with 4097 bytes"},
      {"longest text", false, std::string(4096, 'e')},
      {"chunk without its body", false, protocol_error + "a chunk of 100 bytes carrying 0"},
      {"body past the bound", false, protocol_error + "more than the 4096 bytes asked for", 1},
      {"body past the bound", true, protocol_error + "more than the 4096 bytes asked for", 1},
      {"cut short", false, protocol_error + "its last record is cut short"},
      {"past its answer", true, protocol_error + "it wrote past its answer"},
      {"silent", false, "the HTTPS helper ended without an answer"},
      {"status 3", true, "the HTTPS helper ended with status 3"},
      {"hang", false, "the transfer did not finish within 300 ms (0 bytes received)"},
      {"chunk then hang", true, "the transfer did not finish within 300 ms (10 bytes received)", 1},
      {"answer then hang", false, "the transfer did not finish within 300 ms (0 bytes received)"},
  };
  // Gives the hanging cases a short deadline, so they end after 300 ms.
  options_.deadline = std::chrono::milliseconds(300);
  std::size_t chunks = 0;
  options_.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) { ++chunks; };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + (c.download ? " (download)" : " (get)"));
    chunks = 0;
    // The variable is restored when each iteration ends, so a fault never leaks into the next
    // case.
    ScopedEnv fault("UPDATER_TEST_HELPER_FAULT", c.fault);
    leaves_nothing([&] {
      const auto done = fetch(c.download, server_.url("/small"), options_);
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), c.error);
    });
    EXPECT_EQ(chunks, c.chunks);
  }
}

// Uses "slow", whose transfer stalls, so it is the thrown exception that ends the transfer.
TEST_F(UpdaterTransport, AProgressCallbackThatThrowsEndsTheTransfer) {
  options_.max_bytes = 5000;
  options_.on_chunk = [](std::size_t, std::optional<std::uint64_t>) {
    throw std::runtime_error("no");
  };
  leaves_nothing([&] {
    const auto body = shell::https_get(server_.url("/slow"), options_);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "a progress callback failed");
  });
}

TEST_F(UpdaterTransport, AnAuthorityFileThatIsNotARegularFileFailsTheTransfer) {
  const auto fifo = root_.path() / "ca-fifo";
  // Reading a FIFO that has no writer would block, and a directory cannot be read as a file; the
  // two cases expect different error texts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::filesystem::path file;
    std::string error;
  } cases[] = {
      {fifo, "Not a regular file"},
      {root_.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    options_.extra_ca_file = c.file;
    leaves_nothing([&] {
      const auto body = shell::https_get(server_.url("/small"), options_);
      ASSERT_FALSE(body) << c.file;
      EXPECT_EQ(body.error(), "cannot read " + c.file.string() + ": " + c.error);
    });
  }
}

TEST_F(UpdaterTransport, TheHelperSeesThisProcesssEnvironment) {
  const auto proxy_port = std::to_string(closed_port());
  // The lowercase variable points at a closed port, and the other three are unset so that nothing
  // else decides the route; a connect failure on that port shows the helper used this environment.
  ScopedEnv proxy{{"https_proxy", "http://127.0.0.1:" + proxy_port},
                  {"HTTPS_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt}};
  const auto body = shell::https_get(server_.url("/small"), options_);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Failed to connect to 127.0.0.1 port " + proxy_port))
      << body.error();
}

TEST_F(UpdaterTransport, TheHelperDiesWithTheProcessThatStartedIt) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The middle process starts the transfer, sends the helper's pid on the first chunk and calls
  // _exit(0). _exit(1) after https_get means no chunk ever arrived.
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // Ends in the middle of the transfer, and tells the helper's pid first.
    options_.on_chunk = [&](std::size_t, std::optional<std::uint64_t>) {
      const pid_t pid = helper_pid().value_or(0);
      (void)!::write(ends[1], &pid, sizeof pid);
      ::_exit(0);
    };
    options_.max_bytes = 5000;
    (void)shell::https_get(server_.url("/slow"), options_);
    ::_exit(1);
  }
  ::close(ends[1]);
  pid_t helper = 0;
  pollfd ready{ends[0], POLLIN, 0};
  // Waits at most BOUND for the pid. If the middle process ends without writing, the read end sees
  // end of file instead.
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(BOUND.count())), 1);
  ASSERT_EQ(::read(ends[0], &helper, sizeof helper), static_cast<ssize_t>(sizeof helper));
  ::close(ends[0]);
  ASSERT_GT(helper, 0);
  // Open before the middle process is reaped, which could free the helper's pid's parent.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, helper, 0));
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A pidfd becomes readable when its process exits.
  if (exited >= 0) {
    pollfd gone{exited, POLLIN, 0};
    EXPECT_EQ(::poll(&gone, 1, static_cast<int>(BOUND.count())), 1) << "the helper lives on";
    ::close(exited);
  } else {
    EXPECT_EQ(errno, ESRCH);  // already gone
  }
}

TEST_F(UpdaterTransport, TheHelperRefusesARequestNotFromItsParent) {
  struct Case {
    const char* name;
    std::string parent;
    int status;
  };
  // Not the helper's launch at all: the test program's main says so with 64.
  const Case cases[] = {
      {"another parent", std::to_string(::getppid()), 64},
      {"no parent at all", "x", 64},
      {"its parent, without the reply pipe", std::to_string(::getpid()), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs the test binary directly as a helper with a chosen parent argument; each case must exit
    // with 64 without sending any request.
    Subprocess helper({"/proc/self/exe", protocol::HELPER_ARGUMENT, c.parent, "get", "5000",
                       "20000", "60", server_.url("/small"), test_pki().ca.string()});
    EXPECT_EQ(helper.wait(), std::optional<int>(c.status));
    // A timeout of 0 ms only checks whether a request for "/small" has already reached the server.
    EXPECT_FALSE(server_.wait_for_request("/small", std::chrono::milliseconds(0)));
  }
}

}  // namespace
