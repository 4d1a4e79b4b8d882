// The updater against a real HTTPS server on loopback, with files signed by
// the minisign tool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/facilities/updater.hpp"
#include "shell/facilities/updater_transport.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;

const std::string OLD_EXECUTABLE = "old executable\n";

class UpdaterHttps : public ::testing::Test {
 public:  // the case tables below reach in
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_key_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  void SetUp() override {
    write_file(target_, OLD_EXECUTABLE);
    ::chmod(target_.c_str(), 0755);
  }

  struct Release {
    std::string version = "1.4.0";
    std::string contents = std::string(200000, 'n') + "new executable";
    bool legacy = false;
    const MinisignKey* signer = nullptr;
    std::string url;  // default: /update.bin of the server
  };

  // Writes update.bin and latest.json into the served directory.
  void publish(const FileServer& server, const Release& release) {
    write_file(root_ / "update.bin", release.contents);
    const std::string sig =
        (release.signer ? *release.signer : *key_).sign(root_ / "update.bin", release.legacy);
    write_manifest({{"version", release.version},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", release.url.empty() ? server.url("/update.bin") : release.url},
                        {"signature", base64(sig)}}}}}});
  }
  void write_manifest(const json& manifest) { write_file(root_ / "latest.json", manifest.dump()); }
  // Rewrites the published .minisig file.
  void edit_signature(const std::function<std::string(std::string)>& edit) {
    auto manifest = json::parse(read_file(root_ / "latest.json"));
    auto& field = manifest["platforms"]["linux-x86_64"]["signature"];
    const auto decoded = shell::minisign::decode_base64(field.get<std::string>()).value();
    field = base64(edit(std::string(decoded.begin(), decoded.end())));
    write_manifest(manifest);
  }

  shell::Updater updater(std::vector<std::string> endpoints, bool trust_test_ca = true) {
    const json entry = {{"endpoints", endpoints},
                        {"pubkey", key_->pubkey_setting()},
                        {"windows", {{"installMode", "passive"}}}};
    auto settings = shell::parse_updater_settings(&entry);
    EXPECT_TRUE(settings) << settings.error();
    shell::UpdaterOptions options;
    if (trust_test_ca) options.extra_ca_file = test_pki().ca;
    options.platform = "linux-x86_64";
    options.install_target = target_;
    return shell::Updater(std::move(*settings), shell::SemVer{0, 0, 14, ""}, options, target_);
  }
  shell::Updater updater(const FileServer& server) {
    return updater(std::vector<std::string>{server.url("/latest.json")});
  }

  // Checks, then downloads and installs what was offered.
  std::expected<void, std::string> check_and_install(const FileServer& server) {
    const auto u = updater(server);
    const auto offered = u.check();
    if (!offered) return std::unexpected("check: " + offered.error());
    if (!*offered) return std::unexpected(std::string("check: no update"));
    return u.download_and_install(**offered, {}, {});
  }

  void expect_target_untouched() {
    EXPECT_EQ(read_file(target_), OLD_EXECUTABLE);
    EXPECT_EQ(list_dir(install_.path()), std::vector<std::string>{"korvo-staging"});
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  TempDir root_;
  TempDir install_;
  std::filesystem::path target_ = install_ / "korvo-staging";
};
MinisignKey* UpdaterHttps::key_ = nullptr;
MinisignKey* UpdaterHttps::other_key_ = nullptr;

TEST_F(UpdaterHttps, ANewerVersionIsDownloadedVerifiedAndInstalled) {
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed signature" : "ED signature");
    SetUp();
    FileServer server(root_.path());
    Release release;
    release.legacy = legacy;
    publish(server, release);

    const auto u = updater(server);
    const auto offered = u.check();
    ASSERT_TRUE(offered) << offered.error();
    ASSERT_TRUE(offered->has_value());
    const shell::Update& update = **offered;
    EXPECT_EQ(update.version, "1.4.0");
    EXPECT_EQ(update.notes, "Fixes");
    EXPECT_EQ(update.url, server.url("/update.bin"));

    std::size_t received = 0;
    std::optional<std::uint64_t> announced;
    int finished = 0;
    const auto installed = u.download_and_install(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          EXPECT_EQ(finished, 0);
          received += chunk;
          announced = total;
        },
        [&] { ++finished; });
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_TRUE(read_file(target_) == release.contents);
    EXPECT_EQ(received, release.contents.size());
    EXPECT_EQ(announced, release.contents.size());
    EXPECT_EQ(finished, 1);
    struct stat info {};
    ::stat(target_.c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_EQ(list_dir(install_.path()), std::vector<std::string>{"korvo-staging"});
  }
}

TEST_F(UpdaterHttps, OnlyAGreaterVersionIsOffered) {
  FileServer server(root_.path());
  struct Case {
    const char* version;
    bool offered;
  };
  const Case cases[] = {
      {"0.0.14", false},     {"0.0.13", false}, {"0.0.14-rc.1", false}, {"0.0.14+build.2", false},
      {"0.0.15-rc.1", true}, {"0.1.0", true},   {"1.4.0", true}};
  for (const auto& c : cases) {
    Release release;
    release.version = c.version;
    publish(server, release);
    const auto offered = updater(server).check();
    ASSERT_TRUE(offered) << c.version << ": " << offered.error();
    EXPECT_EQ(offered->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*offered)->version, c.version);
    }
  }
}

TEST_F(UpdaterHttps, RefusedDownloadsLeaveTheTargetUntouched) {
  struct Case {
    const char* name;
    std::function<void(UpdaterHttps&, const FileServer&)> prepare;
    std::function<std::string(const FileServer&)> error;  // exact, or a prefix ending in "…"
  };
  const Case cases[] = {
      {"tampered file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         write_file(t.root_ / "update.bin", std::string(200000, 'n') + "evil executable");
       },
       [](const FileServer&) { return std::string("signature does not verify"); }},
      {"tampered legacy file",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.legacy = true;
         t.publish(s, r);
         write_file(t.root_ / "update.bin", "x" + r.contents.substr(1));
       },
       [](const FileServer&) { return std::string("signature does not verify"); }},
      {"wrong key",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.signer = other_key_;
         t.publish(s, r);
       },
       [](const FileServer&) { return std::string("signature key id does not match: …"); }},
      {"tampered trusted comment",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         t.edit_signature([](std::string sig) {
           const std::string from = "trusted comment: timestamp:0";
           return sig.replace(sig.find(from), from.size(), "trusted comment: timestamp:9");
         });
       },
       [](const FileServer&) {
         return std::string("the trusted comment's signature does not verify");
       }},
      {"bad Base64 signature",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         auto m = json::parse(read_file(t.root_ / "latest.json"));
         m["platforms"]["linux-x86_64"]["signature"] = "not*base64";
         t.write_manifest(m);
       },
       [](const FileServer&) { return std::string("the update signature is not valid Base64"); }},
      {"signature that is no minisign file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         auto m = json::parse(read_file(t.root_ / "latest.json"));
         m["platforms"]["linux-x86_64"]["signature"] = base64("hello");
         t.write_manifest(m);
       },
       [](const FileServer&) { return std::string("the update signature is not a minisign …"); }},
      {"truncated download", [](UpdaterHttps& t, const FileServer& s) { t.publish(s, {}); },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/update.bin") +
                ": transfer closed with …";
       }},
      {"missing file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         std::filesystem::remove(t.root_ / "update.bin");
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/update.bin") + ": HTTP status 404";
       }},
      {"plain HTTP file",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.url = "http://127.0.0.1:" + std::to_string(s.port()) + "/update.bin";
         t.publish(s, r);
       },
       [](const FileServer& s) {
         return "the update URL \"http://127.0.0.1:" + std::to_string(s.port()) +
                "/update.bin\" does not use HTTPS";
       }},
      {"redirect to plain HTTP",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.url = s.url("/moved.bin");
         t.publish(s, r);
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/moved.bin") +
                ": Protocol \"http\" not supported…";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FileServer::Options options;
    if (std::string(c.name) == "truncated download") options.truncate = {"/update.bin"};
    options.redirect = {"/moved.bin=http://127.0.0.1:1/update.bin"};
    FileServer server(root_.path(), options);
    c.prepare(*this, server);

    const auto result = check_and_install(server);
    ASSERT_FALSE(result);
    std::string expected = c.error(server);
    if (expected.ends_with("…")) {
      expected.resize(expected.size() - std::string("…").size());
      EXPECT_TRUE(result.error().starts_with(expected)) << result.error();
      EXPECT_GT(result.error().size(), expected.size()) << result.error();
    } else {
      EXPECT_EQ(result.error(), expected);
    }
    expect_target_untouched();
  }
}

TEST_F(UpdaterHttps, ChecksThatFailSayWhy) {
  FileServer server(root_.path());
  const std::string manifest_url = server.url("/latest.json");
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  const Case cases[] = {
      {"malformed manifest", [&] { write_file(root_ / "latest.json", R"({"version": "1.4.0"})"); },
       "malformed update manifest from " + manifest_url +
           ": \"platforms\" is missing or not an object"},
      {"manifest that is no JSON", [&] { write_file(root_ / "latest.json", "<html>"); },
       "malformed update manifest from " + manifest_url + ": …"},
      {"no platform entry",
       [&] {
         write_manifest(
             {{"version", "1.4.0"}, {"platforms", {{"windows-x86_64", {{"url", "https://x"}}}}}});
       },
       "the update manifest has no entry for platform \"linux-x86_64\""},
      {"missing manifest", [&] { std::filesystem::remove(root_ / "latest.json"); },
       "cannot fetch the update manifest from " + manifest_url + ": HTTP status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const auto offered = updater(server).check();
    ASSERT_FALSE(offered);
    if (c.error.ends_with("…")) {
      EXPECT_TRUE(offered.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << offered.error();
    } else {
      EXPECT_EQ(offered.error(), c.error);
    }
  }
}

TEST_F(UpdaterHttps, AServerThatIsDownGivesCurlsText) {
  const std::string address = "https://127.0.0.1:" + std::to_string(closed_port()) + "/latest.json";
  const auto offered = updater(std::vector<std::string>{address}).check();
  ASSERT_FALSE(offered);
  EXPECT_TRUE(offered.error().starts_with("cannot fetch the update manifest from " + address +
                                          ": Failed to connect to 127.0.0.1 port "))
      << offered.error();
  EXPECT_TRUE(offered.error().ends_with("Couldn't connect to server")) << offered.error();
}

TEST_F(UpdaterHttps, AServerOutsideTheTrustedAuthoritiesIsRefused) {
  FileServer server(root_.path());
  publish(server, {});
  const auto offered = updater({server.url("/latest.json")}, /*trust_test_ca=*/false).check();
  ASSERT_FALSE(offered);
  EXPECT_TRUE(offered.error().starts_with("cannot fetch the update manifest from " +
                                          server.url("/latest.json") + ": SSL certificate problem"))
      << offered.error();
}

TEST_F(UpdaterHttps, TheNextEndpointIsTriedWhenOneFails) {
  FileServer server(root_.path());
  publish(server, {});
  const auto offered = updater({server.url("/missing.json"), server.url("/latest.json")}).check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "1.4.0");
}

TEST(HttpsGet, PlainHttpIsNeverSpoken) {
  TempDir root;
  write_file(root / "latest.json", "{}");
  FileServer plain(root.path(), {.tls = false});
  shell::HttpsGetOptions options;
  options.max_bytes = 1024;
  const auto body = shell::https_get(plain.url("/latest.json"), options);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().starts_with("Protocol \"http\" not supported")) << body.error();
}

TEST(HttpsGet, RefusesABodyPastTheBound) {
  TempDir root;
  write_file(root / "big", std::string(5000, 'b'));
  FileServer server(root.path());
  shell::HttpsGetOptions options;
  options.max_bytes = 4096;
  options.extra_ca_file = test_pki().ca;
  const auto body = shell::https_get(server.url("/big"), options);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the response is larger than 4096 bytes");
  options.max_bytes = 5000;
  EXPECT_EQ(shell::https_get(server.url("/big"), options).value().size(), 5000u);
}

}  // namespace
