// The update loop in a running headless app, with the runtime's manual clock
// standing in for the six-hour pause.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/core/app.hpp"
#include "shell/core/runtime.hpp"
#include "shell/facilities/updater/updater.hpp"
#include "shell/headless/test_app.hpp"
#include "src/lib/update_loop.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;
using shell::headless::TestApp;

// Six hours in seconds. Tests advance the clock to one second short of it and then to it, to show
// the pause is exactly this long.
constexpr auto PAUSE = std::chrono::seconds(21600);
// The notification test expects this as the shown notification's app id.
const std::string BUNDLE_ID = "example.korvo.desktop.staging";
// What the installed script prints when started: OLD_START for TestInstall's default identity,
// NEW_START for the build publish() offers by default.
const std::string OLD_START = "running 0.0.14+old1\n";
const std::string NEW_START = "running 1.4.0+new1\n";

// Members are built in declaration order, so stderr capture starts before the install and the
// server exist, and before_ is the snapshot of the install as it was first made.
class UpdateLoop : public ::testing::Test {
 protected:
  // Key generation runs the minisign tool, so the two pairs are made once per suite. other_key_ is
  // a second, distinct pair whose signatures the entry's pubkey does not match.
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_key_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // latest.json offering `version` of `members`, signed by `signer`.
  void publish(const std::string& version, const MinisignKey& signer,
               const std::vector<Member>& members = build_members("1.4.0+new1"),
               const std::string& path = "/update.bin") {
    // path begins with '/', which is dropped for the file under root_, so "/update.bin" is served
    // from root_/update.bin. The manifest lists only linux-x86_64, the platform every app here
    // reports, and carries the .minisig text Base64-encoded.
    write_file(root_ / path.substr(1), make_archive(members));
    const std::string sig = signer.sign(root_ / path.substr(1));
    write_file(root_ / "latest.json",
               json{{"version", version},
                    {"platforms",
                     {{"linux-x86_64", {{"url", server_.url(path)}, {"signature", base64(sig)}}}}}}
                   .dump());
  }

  // A single endpoint and key_'s public key, so archives signed by other_key_ fail verification.
  json entry(const std::string& endpoint) const {
    return {{"endpoints", {endpoint}},
            {"pubkey", key_->pubkey_setting()},
            {"windows", {{"installMode", "passive"}}}};
  }

  // An app whose set-up hook starts the loop, as start-up does.
  std::unique_ptr<TestApp> start(std::optional<json> updater_entry, bool with_facility = true,
                                 shell::UpdaterOptions options = {}) {
    // These three fields override whatever the caller passed; cases supply only deadlines.
    options.extra_ca_file = test_pki().ca;
    options.platform = "linux-x86_64";
    options.install_root = install_.root();
    auto started = TestApp::start(
        [&](shell::BackendFactory backend) {
          shell::AppContext context;
          context.settings.bundle_identifier = BUNDLE_ID;
          if (updater_entry) context.settings.plugin_settings["updater"] = *updater_entry;
          // The running version is 0.0.14: a manifest offering 0.0.14 is no update and 1.4.0 is.
          context.package.version = shell::SemVer{0, 0, 14, ""};
          shell::AppBuilder builder;
          // Without the facility the loop still starts, which is how the unavailable message is
          // reached.
          if (with_facility) {
            builder.facility(std::make_unique<shell::UpdaterFacility>(options));
          }
          builder.setup([](const shell::AppHandle& app) -> shell::Outcome {
            korvo::spawn_update_loop(app);
            return {};
          });
          return builder.build(std::move(context), backend);
        },
        {}, {.manual_clock = true});
    // EXPECT, because ASSERT cannot be used in a function that returns a value; callers check for
    // null with ASSERT_TRUE.
    EXPECT_TRUE(started);
    return started ? std::move(*started) : nullptr;
  }

  shell::Runtime& runtime(TestApp& app) { return app.handle().runtime(); }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  StderrCapture stderr_;
  TempDir root_;
  TestInstall install_;
  std::string before_ = install_.snapshot();
  // Only /slow.json and /slow.bin trickle and only /stalled.bin stalls. Options leave tls on, so
  // the server uses the test authority.
  FileServer server_{root_.path(),
                     {.trickle = {"/slow.json", "/slow.bin"}, .stall = {"/stalled.bin"}}};
};
MinisignKey* UpdateLoop::key_ = nullptr;
MinisignKey* UpdateLoop::other_key_ = nullptr;

// Without an entry, the loop still reports and sleeps. Nothing more is printed a second short of
// the pause; the full pause brings exactly one identical line and a new sleep.
TEST_F(UpdateLoop, SettingsWithoutAnUpdaterAreReportedAtStartAndEverySixHours) {
  auto app = start(std::nullopt);
  ASSERT_TRUE(app);
  const std::string line = "updater: unavailable: no \"updater\" entry in the plugin settings";
  EXPECT_EQ(stderr_.lines("updater:", 1), std::vector<std::string>{line});
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));

  runtime(*app).advance(PAUSE - std::chrono::seconds(1));
  EXPECT_EQ(runtime(*app).pending_sleeps(), 1u);
  EXPECT_EQ(stderr_.lines("updater:", 1).size(), 1u);

  runtime(*app).advance(std::chrono::seconds(1));
  EXPECT_EQ(stderr_.lines("updater:", 2), (std::vector<std::string>{line, line}));
  EXPECT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
}

TEST_F(UpdateLoop, AMissingFacilityIsReportedAsUnavailable) {
  auto app = start(entry(server_.url("/latest.json")), /*with_facility=*/false);
  ASSERT_TRUE(app);
  EXPECT_EQ(
      stderr_.lines("updater:", 1),
      std::vector<std::string>{"updater: unavailable: the updater facility is not registered"});
  EXPECT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
}

TEST_F(UpdateLoop, NoUpdateWritesNothingAndChecksAgainAfterThePause) {
  publish("0.0.14", *key_);
  auto app = start(entry(server_.url("/latest.json")));
  ASSERT_TRUE(app);
  // Waiting for the request first matters because lines(…, 0) returns at once, so an empty result
  // alone would prove nothing.
  ASSERT_TRUE(server_.wait_for_request("/latest.json"));
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  EXPECT_TRUE(stderr_.lines("updater:", 0).empty());

  runtime(*app).advance(PAUSE - std::chrono::seconds(1));
  EXPECT_EQ(runtime(*app).pending_sleeps(), 1u);
  runtime(*app).advance(std::chrono::seconds(1));
  EXPECT_TRUE(server_.wait_for_request("/latest.json"));
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  EXPECT_TRUE(stderr_.lines("updater:", 0).empty());
  EXPECT_EQ(install_.snapshot(), before_);
}

TEST_F(UpdateLoop, NoNetworkIsACheckFailureRetriedOnlyAfterThePause) {
  // closed_port is bound but not listening, so the connection is refused; only the message's start
  // is compared, since the rest names the port.
  const std::string endpoint =
      "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  auto app = start(entry(endpoint));
  ASSERT_TRUE(app);
  const auto first = stderr_.lines("updater:", 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].starts_with("updater: check failed: cannot fetch the update manifest from " +
                                   endpoint + ": Failed to connect to 127.0.0.1 port "))
      << first[0];
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  runtime(*app).advance(PAUSE - std::chrono::seconds(1));
  EXPECT_EQ(stderr_.lines("updater:", 1).size(), 1u);
  runtime(*app).advance(std::chrono::seconds(1));
  EXPECT_EQ(stderr_.lines("updater:", 2).size(), 2u);
}

TEST_F(UpdateLoop, AFailedInstallIsReportedAndTheWholePassRunsAgain) {
  publish("1.4.0", *other_key_);
  auto app = start(entry(server_.url("/latest.json")));
  ASSERT_TRUE(app);
  const auto lines = stderr_.lines("updater:", 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(
      "updater: failed to install 1.4.0: signature key id does not match: the file is signed by "
      "key "))
      << lines[0];
  // A failed verification leaves the install byte for byte as it was and shows no notification.
  EXPECT_EQ(install_.snapshot(), before_);
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  EXPECT_TRUE(app->backend().notifications().empty());

  // Fixed in the meantime: the next pass checks afresh and installs it.
  ASSERT_TRUE(server_.wait_for_request("/latest.json"));
  // The first pass's request was consumed above, so the wait after advancing can only match the
  // second pass's request.
  publish("1.4.0", *key_);
  runtime(*app).advance(PAUSE);
  EXPECT_TRUE(server_.wait_for_request("/latest.json"));
  EXPECT_TRUE(app->wait_until([&] { return !app->backend().notifications().empty(); }));
  EXPECT_EQ(install_.start(), std::optional<std::string>(NEW_START));
}

TEST_F(UpdateLoop, ASuccessfulInstallShowsTheNotificationAndEndsTheLoop) {
  publish("1.4.0", *key_);
  auto app = start(entry(server_.url("/latest.json")));
  ASSERT_TRUE(app);
  // The notification is waited for before the list is read.
  ASSERT_TRUE(app->wait_until([&] { return !app->backend().notifications().empty(); }));
  const auto shown = app->backend().notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_id, BUNDLE_ID);
  EXPECT_EQ(shown[0].title, "Korvo Staging updated");
  EXPECT_EQ(shown[0].body,
            "Version 1.4.0 has been installed. Quit and reopen Korvo Staging to use it.");
  EXPECT_EQ(install_.start(), std::optional<std::string>(NEW_START));
  EXPECT_TRUE(stderr_.lines("updater:", 0).empty());
  // No pause follows, so no further check can come.
  EXPECT_EQ(runtime(*app).pending_sleeps(), 0u);
}

}  // namespace

// Each hostile answer is one reported failure: the install stays byte for
// byte as it was and still starts, and the loop asks again after its pause.
TEST_F(UpdateLoop, HostileAnswersAreReportedAndTheLoopGoesOn) {
  const std::string manifest_url = server_.url("/latest.json");
  // Valid JSON with no platforms, used in front of the NUL so only the trailing bytes are at
  // fault.
  const std::string good = R"({"version":"1.4.0","platforms":{}})";
  const std::string install = "updater: failed to install 1.4.0: ";
  // line is the expected start of the message, options carries per-case deadlines, and asked is
  // the endpoint path whose requests are awaited.
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string line;  // its start
    shell::UpdaterOptions options;
    std::string asked = "/latest.json";
  };
  const Case cases[] = {
      {"manifest nested 200,000 deep",
       [&] {
         // 400,000 brackets nest 200,000 levels deep; the expected message names a 16-level limit.
         write_file(root_ / "latest.json", std::string(200000, '[') + std::string(200000, ']'));
       },
       "updater: check failed: malformed update manifest from " + manifest_url +
           ": nesting deeper than 16 levels"},
      {"manifest with bytes after a NUL",
       [&] { write_file(root_ / "latest.json", good + std::string(1, '\0') + "{}"); },
       "updater: check failed: malformed update manifest from " + manifest_url +
           ": trailing characters"},
      {"trickling manifest",
       [&] {
         publish("1.4.0", *key_);
         // The real manifest padded with 20,000 spaces and served trickled, so the 1500 ms
         // manifest deadline is expected to end the transfer.
         write_file(root_ / "slow.json",
                    read_file(root_ / "latest.json") + std::string(20000, ' '));
       },
       "updater: check failed: cannot fetch the update manifest from " + server_.url("/slow.json") +
           ": the transfer did not finish within 1500 ms",
       {.manifest_deadline = std::chrono::milliseconds(1500)},
       "/slow.json"},
      {"trickling download",
       [&] { publish("1.4.0", *key_, build_members("1.4.0+new1"), "/slow.bin"); },
       install + "cannot download the update from " + server_.url("/slow.bin") +
           ": the transfer did not finish within 1500 ms",
       {.download_deadline = std::chrono::milliseconds(1500)}},
      {"stalled download",
       [&] { publish("1.4.0", *key_, build_members("1.4.0+new1"), "/stalled.bin"); },
       install + "cannot download the update from " + server_.url("/stalled.bin") +
           ": the transfer stalled",
       {.low_speed_window = std::chrono::seconds(1)}},
      {"archive without the module",
       [&] { publish("1.4.0", *key_, {build_members("1.4.0+new1")[0]}); },
       install + "the update archive has no libshell_gtk.so"},
      {"archive with an extra member",
       [&] {
         // notes.txt sits beside the build's two members as a third one.
         auto members = build_members("1.4.0+new1");
         members.push_back({"notes.txt", "hi"});
         publish("1.4.0", *key_, members);
       },
       install + "the update archive has a member \"notes.txt\""},
      {"archive of two builds",
       [&] { publish("1.4.0", *key_, build_members("1.4.0+new1", "1.4.0+new2")); },
       install + "the update archive pairs two builds"},
      {"signature of another file",
       [&] {
         // A valid key_ signature, but of other.bin, replaces the one for update.bin, so the key
         // ids match and only verification fails.
         write_file(root_ / "other.bin", "another file");
         const std::string other = key_->sign(root_ / "other.bin");
         publish("1.4.0", *key_);
         auto manifest = json::parse(read_file(root_ / "latest.json"));
         manifest["platforms"]["linux-x86_64"]["signature"] = base64(other);
         write_file(root_ / "latest.json", manifest.dump());
       },
       install + "signature does not verify"},
  };
  // All cases share this fixture's root, install and stderr capture. Each adds two lines, one per
  // pass, so seen holds the running total that lines() is asked for.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const std::string endpoint = server_.url(c.asked);
    // Each case starts its own app with its own options; the previous case's app is destroyed when
    // its iteration ends.
    auto app = start(entry(endpoint), true, c.options);
    ASSERT_TRUE(app);
    auto lines = stderr_.lines("updater:", seen + 1);
    ASSERT_EQ(lines.size(), seen + 1);
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
    EXPECT_EQ(install_.snapshot(), before_);
    EXPECT_EQ(install_.start(), std::optional<std::string>(OLD_START));
    EXPECT_TRUE(app->backend().notifications().empty());

    // Consumes this pass's request before advancing, so the next wait sees only the second pass's
    // request.
    ASSERT_TRUE(server_.wait_for_request(c.asked));
    runtime(*app).advance(PAUSE);
    EXPECT_TRUE(server_.wait_for_request(c.asked));
    lines = stderr_.lines("updater:", seen + 2);
    ASSERT_EQ(lines.size(), seen + 2);
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
    seen += 2;
  }
}

TEST_F(UpdateLoop, AnOlderBuildOfferedAsNewerIsAFailedInstall) {
  // Signature and manifest are valid, but the archive's build is 0.0.13+older while the manifest
  // offers 1.4.0.
  publish("1.4.0", *key_, build_members("0.0.13+older"));
  auto app = start(entry(server_.url("/latest.json")));
  ASSERT_TRUE(app);
  EXPECT_EQ(
      stderr_.lines("updater:", 1),
      std::vector<std::string>{"updater: failed to install 1.4.0: the signed archive carries build "
                               "0.0.13+older, not version 1.4.0 that the manifest offers"});
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  EXPECT_TRUE(app->backend().notifications().empty());
  EXPECT_EQ(install_.snapshot(), before_);
}

// An update that another process is installing is left to it: this pass
// writes one line and the next one, after the pause, asks again.
TEST_F(UpdateLoop, AnInstallThatIsBeingUpdatedIsAskedAgainAfterThePause) {
  publish("1.4.0", *key_);
  // An exclusive flock on the install root makes the pass find the install taken. LOCK_NB makes
  // the test fail instead of blocking if the lock is already held.
  const int held = ::open(install_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto app = start(entry(server_.url("/latest.json")));
  ASSERT_TRUE(app);
  EXPECT_EQ(
      stderr_.lines("updater:", 1),
      std::vector<std::string>{"updater: failed to install 1.4.0: another process is "
                               "updating the install in " +
                               install_.root().string() + "; this pass leaves it to that one"});
  ASSERT_TRUE(runtime(*app).wait_for_pending_sleeps(1, BOUND));
  EXPECT_EQ(install_.snapshot(), before_);

  ::close(held);
  // Closing the only descriptor on that lock released it, so the pass after the pause installs.
  runtime(*app).advance(PAUSE);
  EXPECT_TRUE(app->wait_until([&] { return !app->backend().notifications().empty(); }));
  EXPECT_EQ(install_.start(), std::optional<std::string>(NEW_START));
}

TEST_F(UpdateLoop, AnInstallThisUserCannotWriteIsAFailedInstall) {
  // The prefix and the authority's directory are opened to other users so an unprivileged child
  // can reach the install and trust the server.
  publish("1.4.0", *key_);
  ::chmod(install_.prefix().c_str(), 0755);
  // The child process of an unprivileged user must reach the test authority.
  ::chmod(test_pki().ca.parent_path().c_str(), 0755);
  const json settings = entry(server_.url("/latest.json"));
  // The body returns its lines as one string, or names the step that failed, because it may run in
  // another process where gtest assertions would not reach this test.
  const std::string lines = without_write_access(install_.root(), [&] {
    auto app = start(settings);
    if (!app) return std::string("no app");
    auto first = stderr_.lines("updater:", 1);
    if (first.size() != 1 || !runtime(*app).wait_for_pending_sleeps(1, BOUND)) {
      return std::string("no first failure");
    }
    runtime(*app).advance(PAUSE);
    auto both = stderr_.lines("updater:", 2);
    if (both.size() != 2 || !runtime(*app).wait_for_pending_sleeps(1, BOUND)) {
      return std::string("no second failure");
    }
    return both[0] + "\n" + both[1] + "\n";
  });
  const std::string line = "updater: failed to install 1.4.0: the install in " +
                           install_.root().string() +
                           " cannot be written by this user (Permission denied (os error 13))";
  // Both passes must report the same permission failure, and the install must stay untouched and
  // still start the old build.
  EXPECT_EQ(lines, line + "\n" + line + "\n");
  EXPECT_EQ(install_.snapshot(), before_);
  EXPECT_EQ(install_.start(), std::optional<std::string>(OLD_START));
}
