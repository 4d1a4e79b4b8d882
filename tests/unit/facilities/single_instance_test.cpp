/*
 * Exercises the single-instance facility from its message codec up to complete launches. encode
 * and decode turn a HandOver into compact JSON and back, and socket_path picks the socket's
 * location. The fixture points XDG_RUNTIME_DIR at a temporary directory and starts a first app
 * through TestApp. Each later build hands its arguments over through the Unix socket and then
 * fails with end_with_code 0 instead of returning an App. Received collects the deliveries under a
 * mutex so the test thread can wait for them. send_raw acts as a hand-written peer, and a reply
 * byte of 1 shows that the server accepted its text.
 */
#include "shell/facilities/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/core/app_core.hpp"
#include "shell/headless/headless_backend.hpp"
#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
namespace si = shell::single_instance;
using namespace std::chrono_literals;

TEST(SingleInstanceMessage, RoundTripAndRefusals) {
  // The empty last argument checks that empty strings survive the round trip.
  si::HandOver message{.args = {"/bin/korvo", "korvo-staging://auth?code=1", ""}, .cwd = "/home/u"};
  EXPECT_EQ(si::decode(si::encode(message)), message);
  // The encoded form has no spaces and writes args before cwd, which the size tests further down
  // rely on.
  EXPECT_EQ(si::encode({.args = {"/bin/k"}, .cwd = "/"}), R"({"args":["/bin/k"],"cwd":"/"})");

  // Each text must be refused: empty, not JSON, not an object, missing cwd, missing args, args not
  // an array, a non-string argument, or a non-string cwd.
  const char* refused[] = {"",
                           "garbage",
                           "[]",
                           R"({"args":["a"]})",
                           R"({"cwd":"/"})",
                           R"({"args":"a","cwd":"/"})",
                           R"({"args":[1],"cwd":"/"})",
                           R"({"args":[],"cwd":7})"};
  for (const char* text : refused) EXPECT_FALSE(si::decode(text).has_value()) << text;

  // The whole message is the document.
  using namespace std::string_literals;
  const std::string valid = si::encode({.args = {"/bin/k"}, .cwd = "/"});
  // The s suffix keeps the embedded NUL inside the std::string; a plain literal would end the text
  // at the NUL and the check would be lost.
  for (const std::string& text : {valid + "\0{garbage"s, valid + "\0"s, valid + " x"s}) {
    EXPECT_FALSE(si::decode(text).has_value()) << text;
  }
  // Trailing whitespace is still part of a valid JSON document, unlike a NUL or other text after
  // it.
  EXPECT_TRUE(si::decode(valid + " \n").has_value());
}

TEST(SingleInstancePath, RuntimeDirectoryOrAPrivateFolderInTmp) {
  TempDir dir;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(si::socket_path("a.b.c"), dir.path() / "a.b.c.sock");
  }
  // With the variable unset, the fallback is /tmp/<id>-<euid>/<id>.sock; putting the pid in the id
  // keeps parallel test runs out of each other's folders.
  ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
  const std::string id = "test.korvo.path." + std::to_string(::getpid());
  auto path = si::socket_path(id);
  ASSERT_TRUE(path.has_value()) << path.error();
  auto folder = std::filesystem::path("/tmp") / (id + "-" + std::to_string(::geteuid()));
  EXPECT_EQ(*path, folder / (id + ".sock"));
  struct stat info {};
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  // Only the owner may enter the folder, so only the owner can reach the socket inside it.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder that others may enter is refused rather than used.
  ::chmod(folder.c_str(), 0755);
  EXPECT_FALSE(si::socket_path(id).has_value());
  // The folder lies outside the fixture's TempDir, so the test removes it itself.
  std::filesystem::remove_all(folder);
}

// Records the hand-overs that the first instance receives.
struct Received {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<si::HandOver> messages;
  std::vector<bool> on_main_thread;

  // The callback may run on a thread other than the test's, so it records whether it ran on the
  // app's main thread and wakes any wait_for.
  SingleInstanceFacility::Callback callback() {
    return [this](const AppHandle& app, std::vector<std::string> args, std::string cwd) {
      std::lock_guard held(lock);
      messages.push_back({std::move(args), std::move(cwd)});
      on_main_thread.push_back(app.on_main_thread());
      arrived.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock held(lock);
    // The predicate form also covers a notify that came before the wait; it returns false after 10
    // seconds without enough messages.
    return arrived.wait_for(held, 10s, [&] { return messages.size() >= count; });
  }
};

// Builds an app whose only facility is single-instance; a launch that hands over returns a
// BuildFailure carrying end_with_code instead of an App.
std::expected<App, BuildFailure> build(const std::vector<std::string>& args,
                                       SingleInstanceFacility::Callback callback,
                                       BackendFactory backend) {
  AppBuilder builder;
  builder.args(args);
  builder.facility(std::make_unique<SingleInstanceFacility>(std::move(callback)));
  return builder.build(context(), std::move(backend));
}

// Lets a test see whether build got as far as creating a backend, which a launch that hands over
// must never reach.
BackendFactory recording_factory(bool& called) {
  return [&called]() -> std::expected<std::unique_ptr<Backend>, std::string> {
    called = true;
    return std::make_unique<headless::HeadlessBackend>();
  };
}

// A raw peer: sends `text`, ends its writing and returns the reply byte, if any.
std::optional<char> send_raw(const std::filesystem::path& path, const std::string& text) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct is zero-initialised and one byte is held back, so sun_path stays NUL-terminated
  // even if the path is cut.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL stops a server that drops the connection from raising SIGPIPE in the test; a
    // failed send ends the loop and the reply decides the result.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  pollfd watch{.fd = fd, .events = POLLIN};
  std::optional<char> reply;
  char byte = 0;
  // Waits up to 10 seconds; a server that drops the peer gives end-of-file, so recv returns 0 and
  // the result stays nullopt.
  if (::poll(&watch, 1, 10000) > 0 && ::recv(fd, &byte, 1, 0) == 1) reply = byte;
  ::close(fd);
  return reply;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members initialise in declaration order, so dir already exists here; destroying runtime
  // restores the previous environment.
  ScopedEnv runtime{"XDG_RUNTIME_DIR", dir.path().string()};
  Received received;

  // The bundle identifier from the support context plus ".sock", as socket_path builds it under
  // XDG_RUNTIME_DIR.
  std::filesystem::path socket() const { return dir.path() / "test.korvo.facilities.sock"; }

  // The lambda captures this, so the first instance's callback writes into the fixture's received.
  std::unique_ptr<headless::TestApp> start_first() {
    auto app = headless::TestApp::start([this](BackendFactory backend) {
      return build({"/bin/first"}, received.callback(), std::move(backend));
    });
    EXPECT_TRUE(app.has_value());
    return app ? std::move(*app) : nullptr;
  }
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverAndEndsWithZero) {
  auto first = start_first();
  ASSERT_TRUE(std::filesystem::exists(socket()));

  bool backend_made = false;
  auto second =
      build({"/bin/second", "korvo-staging://notification"}, {}, recording_factory(backend_made));
  ASSERT_FALSE(second.has_value());
  // end_with_code 0 tells the launcher to exit successfully now that the running instance has the
  // arguments.
  EXPECT_EQ(second.error().end_with_code, std::optional<int>(0));
  EXPECT_FALSE(backend_made) << "a second launch creates no backend";

  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard held(received.lock);
  EXPECT_EQ(received.messages[0].args,
            (std::vector<std::string>{"/bin/second", "korvo-staging://notification"}));
  // The second launch runs in this process, so the cwd it sends is the test's own working
  // directory.
  EXPECT_EQ(received.messages[0].cwd, std::filesystem::current_path().string());
  EXPECT_TRUE(received.on_main_thread[0]);
}

TEST_F(SingleInstanceTest, StaleSocketIsReplacedAndRemovedAtExit) {
  {
    // A socket file left by an instance that crashed: bound, never served.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Bound but never listened on, the file refuses connections the way a crashed instance's
    // socket would.
    std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(std::filesystem::exists(socket()));

  auto first = start_first();
  // The first instance took over the stale path instead of giving up.
  ASSERT_EQ(first->handle().facility<SingleInstanceFacility>()->listening_path(), socket());
  EXPECT_EQ(send_raw(socket(), si::encode({.args = {"/bin/x"}, .cwd = "/"})),
            std::optional<char>(1));
  ASSERT_TRUE(received.wait_for(1));

  first->backend().request_exit(std::nullopt);
  ASSERT_TRUE(first->wait_for_end().has_value());
  // Ending the app removes the socket file it listened on.
  EXPECT_FALSE(std::filesystem::exists(socket()));
}

TEST_F(SingleInstanceTest, BadPeersAreDroppedAndTheNextIsServed) {
  auto first = start_first();
  // Unparsable text gets no reply byte, and the server goes on serving later peers.
  EXPECT_EQ(send_raw(socket(), "{not json"), std::nullopt);
  EXPECT_EQ(send_raw(socket(), R"({"args":[1],"cwd":"/"})"), std::nullopt);
  // One byte over MAX_MESSAGE is dropped before any parse, even though it is only blanks.
  EXPECT_EQ(send_raw(socket(), std::string(si::MAX_MESSAGE + 1, ' ')), std::nullopt);
  EXPECT_EQ(send_raw(socket(), si::encode({.args = {"/bin/ok"}, .cwd = "/tmp"})),
            std::optional<char>(1));
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard held(received.lock);
  // Only the valid peer was delivered; the dropped ones left nothing behind.
  ASSERT_EQ(received.messages.size(), 1u);
  EXPECT_EQ(received.messages[0].args, std::vector<std::string>{"/bin/ok"});
}

TEST_F(SingleInstanceTest, AHandOverOfExactlyTheBoundIsTakenAndOneByteMoreIsNot) {
  auto first = start_first();
  // Blanks after the document count towards the size.
  const std::string raw = si::encode({.args = {"/bin/raw"}, .cwd = "/"});
  // raw plus MAX_MESSAGE + 1 - raw.size() blanks is exactly one byte over the bound; for a 30-byte
  // raw and a bound of 100, that is 71 blanks and 101 bytes in all.
  EXPECT_EQ(send_raw(socket(), raw + std::string(si::MAX_MESSAGE + 1 - raw.size(), ' ')),
            std::nullopt);
  EXPECT_EQ(send_raw(socket(), raw + std::string(si::MAX_MESSAGE - raw.size(), ' ')),
            std::optional<char>(1));
  ASSERT_TRUE(received.wait_for(1));

  // Launch arguments whose message is `size` bytes long.
  const auto arguments = [](std::size_t size) {
    si::HandOver message{.args = {"/bin/second", ""},
                         .cwd = std::filesystem::current_path().string()};
    // Encoding with args[1] empty gives the fixed overhead, and each 'a' needs no JSON escape, so
    // filling the rest with 'a' makes the encoded message exactly size bytes.
    message.args[1] = std::string(size - si::encode(message).size(), 'a');
    EXPECT_EQ(si::encode(message).size(), size);
    return message.args;
  };
  bool backend_made = false;
  auto at_bound = build(arguments(si::MAX_MESSAGE), {}, recording_factory(backend_made));
  ASSERT_FALSE(at_bound.has_value()) << "a message of the bound was not handed over";
  EXPECT_EQ(at_bound.error().end_with_code, std::optional<int>(0));
  // The raw hand-over above was the first delivery, so this launch is the second.
  ASSERT_TRUE(received.wait_for(2));

  testing::internal::CaptureStderr();
  auto past = build(arguments(si::MAX_MESSAGE + 1), {}, recording_factory(backend_made));
  const std::string err = testing::internal::GetCapturedStderr();
  // A launch whose message would be too big sends nothing, prints one warning and builds as a
  // separate instance with its own backend.
  ASSERT_TRUE(past.has_value()) << "a launch that cannot hand over runs as an instance of its own";
  EXPECT_TRUE(backend_made);
  EXPECT_EQ(err, "arguments too large to hand over to the running instance\n");

  std::lock_guard held(received.lock);
  ASSERT_EQ(received.messages.size(), 2u);
  EXPECT_EQ(received.messages[0].args, std::vector<std::string>{"/bin/raw"});
  // arguments is deterministic because the working directory has not changed.
  EXPECT_EQ(received.messages[1].args, arguments(si::MAX_MESSAGE));
}

// Idle peers of the same user, one of them stalled halfway through a message,
// more of them than the server keeps waiting at once.
TEST_F(SingleInstanceTest, IdleConnectionsDoNotHoldUpAHandOver) {
  auto first = start_first();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
  std::vector<int> idle;
  // 48 peers, more than the server keeps waiting at once; SOCK_NONBLOCK keeps connect from
  // blocking once the backlog is full.
  for (int i = 0; i < 48; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // A full backlog refuses some; those that got in stay silent.
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    idle.push_back(fd);
  }
  (void)::send(idle[0], "{\"args\":", 8, MSG_NOSIGNAL);

  bool backend_made = false;
  auto second = build({"/bin/second", "late"}, {}, recording_factory(backend_made));
  // The idle peers are closed only after build returns, so the hand-over had to get through while
  // all of them were still open.
  for (int fd : idle) ::close(fd);
  ASSERT_FALSE(second.has_value()) << "the second launch ran as an instance of its own";
  EXPECT_EQ(second.error().end_with_code, std::optional<int>(0));
  ASSERT_TRUE(received.wait_for(1));
  std::lock_guard held(received.lock);
  EXPECT_EQ(received.messages[0].args, (std::vector<std::string>{"/bin/second", "late"}));
}

// build alone, without a run loop: the facility already listens, so the second launch can connect
// before the first app's loop has started.
TEST_F(SingleInstanceTest, HandOverDuringTheFirstBuildIsDeliveredWhenReady) {
  headless::HeadlessBackend* backend = nullptr;
  auto first = build({"/bin/first"}, received.callback(),
                     [&]() -> std::expected<std::unique_ptr<Backend>, std::string> {
                       auto made = std::make_unique<headless::HeadlessBackend>();
                       backend = made.get();
                       return made;
                     });
  ASSERT_TRUE(first.has_value());

  bool backend_made = false;
  auto second = build({"/bin/second", "early"}, {}, recording_factory(backend_made));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().end_with_code, std::optional<int>(0));

  // run blocks on this thread, which serves as the app's main thread; the message held since build
  // must be delivered on it once the loop runs.
  std::thread loop([&] { (void)first->run([](const AppHandle&, RunEvent&) {}); });
  bool delivered = received.wait_for(1);
  // Exit is requested whatever the outcome, so join cannot hang; the assertion on delivery waits
  // until cleanup is done.
  backend->request_exit(std::nullopt);
  loop.join();
  // The App was built directly rather than through TestApp, so the test shuts its core down
  // itself.
  first->handle().core()->shutdown();
  ASSERT_TRUE(delivered);
  std::lock_guard held(received.lock);
  EXPECT_EQ(received.messages[0].args, (std::vector<std::string>{"/bin/second", "early"}));
  EXPECT_TRUE(received.on_main_thread[0]);
}

TEST_F(SingleInstanceTest, UnreachableInstanceMeansCarryingOnAsTheFirst) {
  // Something that is not ours sits at the name and cannot be replaced.
  std::filesystem::create_directory(socket());
  bool backend_made = false;
  auto alone = build({"/bin/alone"}, received.callback(), recording_factory(backend_made));
  ASSERT_TRUE(alone.has_value());
  EXPECT_TRUE(backend_made);
  EXPECT_TRUE(alone->handle().facility<SingleInstanceFacility>()->listening_path().empty());
}

}  // namespace
