// The updater against a real HTTPS server on loopback, with files signed by
// the minisign tool.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/core/build_identity.hpp"
#include "shell/facilities/updater/updater.hpp"
#include "shell/facilities/updater/updater_install.hpp"
#include "shell/facilities/updater/updater_transport.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;

const std::string OLD_START = "running 0.0.14+old1\n";
const std::string NEW_START = "running 1.4.0+new1\n";

// Fixture for every updater test against a local HTTPS FileServer: each test publishes files into
// root_, builds a shell::Updater pointed at them, and then inspects the TestInstall in install_.
// Tests that loop over cases call SetUp() again for each case, so every case starts from a new
// install and default options while root_ keeps its directory.
class UpdaterHttps : public ::testing::Test {
 public:  // the case tables below reach in
  // Both keys are created once for the whole suite and reused by every test. other_key_ only
  // serves to sign with a key the updater's configured pubkey does not match.
  static void SetUpTestSuite() {
    key_ = new MinisignKey;
    other_key_ = new MinisignKey;
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
  }

  // A fresh install of build old1 and nothing published.
  void SetUp() override {
    // Replacing the unique_ptr destroys the previous TestInstall, so a repeated SetUp() inside a
    // loop gives the next case a new install tree.
    install_ = std::make_unique<TestInstall>();
    // The snapshot taken here is what expect_install_untouched compares against, so any test that
    // changes the install on purpose before the update must take it again.
    before_ = install_->snapshot();
    // Resetting options_ stops a deadline or low-speed window set by one case from carrying into
    // the next case of the same loop.
    options_ = {};
    // Repeats the field's default because tests re-run SetUp() after a case has changed running_,
    // as the downgrade test does with 0.0.15.
    running_ = {0, 0, 14, ""};
  }

  // Describes one publication. The defaults give a valid signed 1.4.0 release of build 1.4.0+new1,
  // and each case changes only the field it tests.
  struct Release {
    std::string version = "1.4.0";
    // build_members yields the executable first and the module second; the tests rely on
    // members[0] being korvo-staging and members[1] being libshell_gtk.so.
    std::vector<Member> members = build_members("1.4.0+new1");
    std::optional<std::string> archive;  // served as it is instead of `members`
    bool legacy = false;
    // Null means key_, the key whose public half updater() configures.
    const MinisignKey* signer = nullptr;
    std::string url;  // default: /update.bin of the server
  };

  // Writes update.bin and latest.json into the served directory.
  void publish(const FileServer& server, const Release& release) {
    // The archive is written before signing because the signature is computed over the file on
    // disk.
    write_file(root_ / "update.bin", release.archive.value_or(make_archive(release.members)));
    // sign returns the text of a .minisig file, and the manifest carries that whole text encoded
    // in Base64, not the raw signature bytes.
    const std::string sig =
        (release.signer ? *release.signer : *key_).sign(root_ / "update.bin", release.legacy);
    // The manifest has exactly one platform entry, linux-x86_64, which is the platform updater()
    // sets, so the check always finds this entry.
    write_manifest({{"version", release.version},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-12-01T00:00:00Z"},
                    {"platforms",
                     {{"linux-x86_64",
                       {{"url", release.url.empty() ? server.url("/update.bin") : release.url},
                        {"signature", base64(sig)}}}}}});
  }
  // Whatever JSON is given replaces latest.json wholesale; the "no platform entry" and malformed
  // cases use this to publish manifests publish() would never write.
  void write_manifest(const json& manifest) { write_file(root_ / "latest.json", manifest.dump()); }
  // Points the published manifest at another path of the server.
  void retarget(const std::string& path, const FileServer& server) {
    // Only the URL changes, so the signature still matches as long as the new path serves the same
    // bytes as update.bin.
    auto manifest = json::parse(read_file(root_ / "latest.json"));
    manifest["platforms"]["linux-x86_64"]["url"] = server.url(path);
    write_manifest(manifest);
  }
  // Rewrites the published .minisig file.
  void edit_signature(const std::function<std::string(std::string)>& edit) {
    // Reads the signature back out of the published manifest, so publish() must have run first.
    auto manifest = json::parse(read_file(root_ / "latest.json"));
    auto& field = manifest["platforms"]["linux-x86_64"]["signature"];
    // The decoded bytes are the .minisig text; the edit function receives them as a string and
    // returns the text to re-encode.
    const auto decoded = shell::minisign::decode_base64(field.get<std::string>()).value();
    field = base64(edit(std::string(decoded.begin(), decoded.end())));
    write_manifest(manifest);
  }

  // Builds an Updater the way the shell would, from a settings JSON entry plus options. It trusts
  // the test CA unless told not to, fixes the platform to linux-x86_64 and uses a copy of
  // options_, so a case must set options_ before this is called.
  shell::Updater updater(std::vector<std::string> endpoints, bool trust_test_ca = true) {
    const json entry = {{"endpoints", endpoints},
                        {"pubkey", key_->pubkey_setting()},
                        {"windows", {{"installMode", "passive"}}}};
    // parse_updater_settings takes a pointer to the entry; a parse failure is reported through
    // EXPECT_TRUE with its error text.
    auto settings = shell::parse_updater_settings(&entry);
    EXPECT_TRUE(settings) << settings.error();
    shell::UpdaterOptions options = options_;
    if (trust_test_ca) options.extra_ca_file = test_pki().ca;
    options.platform = "linux-x86_64";
    // Exactly one source tells the updater where the install is: the explicit install_root, or the
    // executable path below.
    if (!by_executable_) options.install_root = install_->root();
    // Starts as an error so that, unless by_executable_ is set, the updater has no executable path
    // and must rely on install_root.
    std::expected<std::filesystem::path, std::string> executable =
        std::unexpected(std::string("no running executable in tests"));
    // Points at the executable inside the old1 build directory, from which the updater has to work
    // back to the install root.
    if (by_executable_) executable = install_->root() / "old1/korvo-staging";
    return shell::Updater(std::move(*settings), running_, options, std::move(executable));
  }
  shell::Updater updater(const FileServer& server) {
    return updater(std::vector<std::string>{server.url("/latest.json")});
  }

  // Checks, then downloads and installs what was offered.
  std::expected<void, std::string> check_and_install(const FileServer& server) {
    // check() returns an error, an empty optional when nothing newer is offered, or the offered
    // Update; the two lines below turn the first two into distinct error texts.
    const auto u = updater(server);
    const auto offered = u.check();
    if (!offered) return std::unexpected("check: " + offered.error());
    if (!*offered) return std::unexpected(std::string("check: no update"));
    // Passes empty progress and finish callbacks.
    return u.download_and_install(**offered, {}, {});
  }

  // Byte for byte as it was, and it still starts.
  void expect_install_untouched() {
    // Covers files, links and contents as TestInstall records them, then proves the old build
    // still runs.
    EXPECT_EQ(install_->snapshot(), before_);
    EXPECT_EQ(install_->start(), std::optional<std::string>(OLD_START));
  }

  static MinisignKey* key_;
  static MinisignKey* other_key_;
  TempDir root_;
  std::unique_ptr<TestInstall> install_;
  std::string before_;
  shell::UpdaterOptions options_;
  bool by_executable_ = false;  // the install found from the running executable
  shell::SemVer running_{0, 0, 14, ""};
};
MinisignKey* UpdaterHttps::key_ = nullptr;
MinisignKey* UpdaterHttps::other_key_ = nullptr;

// `expected` is exact, or a prefix when it ends in "…".
void expect_error(const std::string& error, std::string expected) {
  // The ellipsis is a multibyte character, so its byte length, not one, is cut from the end before
  // comparing prefixes.
  if (expected.ends_with("…")) {
    expected.resize(expected.size() - std::string("…").size());
    EXPECT_TRUE(error.starts_with(expected)) << error;
    // Requires at least one byte after the prefix, so an error that stops exactly at the prefix
    // does not pass.
    EXPECT_GT(error.size(), expected.size()) << error;
  } else {
    EXPECT_EQ(error, expected);
  }
}

TEST_F(UpdaterHttps, ANewerBuildIsDownloadedVerifiedAndInstalledWhole) {
  // Runs the full install once for each signature form publish() can produce, selected by
  // Release::legacy.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed signature" : "ED signature");
    // Each pass needs a new install, since the first pass moves "current" to new1 and the second
    // would otherwise find nothing to update.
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

    // The progress callback accumulates chunk sizes and keeps the last total reported, so after
    // the install received must equal the archive size and announced must equal the same size.
    std::size_t received = 0;
    std::optional<std::uint64_t> announced;
    int finished = 0;
    const auto installed = u.download_and_install(
        update,
        [&](std::size_t chunk, std::optional<std::uint64_t> total) {
          // Progress must never be reported after the finish callback has run.
          EXPECT_EQ(finished, 0);
          received += chunk;
          announced = total;
        },
        [&] { ++finished; });
    ASSERT_TRUE(installed) << installed.error();
    const auto size = read_file(root_ / "update.bin").size();
    EXPECT_EQ(received, size);
    EXPECT_EQ(announced, size);
    EXPECT_EQ(finished, 1);

    // The running build stays beside the new one until the next update.
    const auto root = install_->root();
    // The old build is kept and only the "current" link moves; no staging or partial directory is
    // left behind.
    EXPECT_EQ(list_dir(root), (std::vector<std::string>{"current", "new1", "old1"}));
    EXPECT_EQ(std::filesystem::read_symlink(root / "current"), "new1");
    EXPECT_EQ(read_file(root / "new1/korvo-staging"), release.members[0].contents);
    EXPECT_EQ(read_file(root / "new1/libshell_gtk.so"), release.members[1].contents);
    // The permission bits are expected to be set per member: 0755 for the executable and 0644 for
    // the module.
    struct stat info {};
    ::stat((root / "new1/korvo-staging").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    ::stat((root / "new1/libshell_gtk.so").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // start() runs the install through "current", so NEW_START proves the link resolves to a
    // working new1.
    EXPECT_EQ(install_->start(), std::optional<std::string>(NEW_START));
  }
}

TEST_F(UpdaterHttps, TheNextUpdateRemovesTheBuildsNoLongerInUse) {
  FileServer server(root_.path());
  // An empty brace list publishes the default 1.4.0 release.
  publish(server, {});
  ASSERT_TRUE(check_and_install(server));
  // Left by an install that was cut off.
  std::filesystem::create_directory(install_->root() / "new2.partial");

  // The next start runs new1; it is then the running build.
  Release next;
  // 1.5.0 is greater than the running 0.0.14, so the second check offers it even though running_
  // is unchanged.
  next.version = "1.5.0";
  next.members = build_members("1.5.0+new2");
  publish(server, next);
  // After this install new1 is the build the previous step made current, so it is kept, while old1
  // and the leftover new2.partial are removed.
  const auto result = check_and_install(server);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(list_dir(install_->root()), (std::vector<std::string>{"current", "new1", "new2"}));
  EXPECT_EQ(install_->start(), std::optional<std::string>("running 1.5.0+new2\n"));
}

TEST_F(UpdaterHttps, TheInstallIsFoundFromTheRunningExecutable) {
  FileServer server(root_.path());
  publish(server, {});
  // Set before check_and_install because updater() reads it when building the Updater.
  by_executable_ = true;
  const auto result = check_and_install(server);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(install_->start(), std::optional<std::string>(NEW_START));
}

TEST_F(UpdaterHttps, OnlyAGreaterVersionIsOffered) {
  FileServer server(root_.path());
  struct Case {
    const char* version;
    bool offered;
  };
  // Compared with the running 0.0.14 under SemVer precedence: a pre-release such as 0.0.14-rc.1
  // ranks below 0.0.14, build metadata as in 0.0.14+build.2 is ignored and ties, and 0.0.15-rc.1
  // ranks above.
  const Case cases[] = {
      {"0.0.14", false},     {"0.0.13", false}, {"0.0.14-rc.1", false}, {"0.0.14+build.2", false},
      {"0.0.15-rc.1", true}, {"0.1.0", true},   {"1.4.0", true}};
  for (const auto& c : cases) {
    Release release;
    release.version = c.version;
    // Every case republishes into the same served directory, overwriting the previous manifest.
    publish(server, release);
    const auto offered = updater(server).check();
    ASSERT_TRUE(offered) << c.version << ": " << offered.error();
    EXPECT_EQ(offered->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*offered)->version, c.version);
    }
  }
}

TEST_F(UpdaterHttps, AManifestOfExactlyTheBoundIsReadAndOneByteMoreIsNotFetched) {
  FileServer server(root_.path());
  publish(server, {});
  const std::string manifest = read_file(root_ / "latest.json");
  // Trailing spaces keep the JSON valid while padding the file to exactly MAX_MANIFEST_BYTES,
  // which must be accepted.
  write_file(root_ / "latest.json",
             manifest + std::string(shell::MAX_MANIFEST_BYTES - manifest.size(), ' '));
  const auto offered = updater(server).check();
  ASSERT_TRUE(offered) << offered.error();
  EXPECT_TRUE(offered->has_value());

  // One more byte than the bound is refused by the fetch itself, before any parsing; the expected
  // text fixes the bound at 1048576 bytes.
  write_file(root_ / "latest.json",
             manifest + std::string(shell::MAX_MANIFEST_BYTES + 1 - manifest.size(), ' '));
  const auto larger = updater(server).check();
  ASSERT_FALSE(larger);
  EXPECT_EQ(larger.error(), "cannot fetch the update manifest from " + server.url("/latest.json") +
                                ": the response is larger than 1048576 bytes");
}

TEST_F(UpdaterHttps, RefusedUpdatesLeaveTheInstallUntouched) {
  struct Case {
    const char* name;
    std::function<void(UpdaterHttps&, const FileServer&)> prepare;
    std::function<std::string(const FileServer&)> error;  // exact, or a prefix ending in "…"
  };
  // The update published with `signature` in its manifest.
  const auto signature_of = [](std::string signature) {
    return [signature](UpdaterHttps& t, const FileServer& s) {
      t.publish(s, {});
      auto m = json::parse(read_file(t.root_ / "latest.json"));
      m["platforms"]["linux-x86_64"]["signature"] = signature;
      t.write_manifest(m);
    };
  };
  // Wraps a fixed error text in the shape the Case table expects.
  const auto says = [](std::string text) { return [text](const FileServer&) { return text; }; };
  const Case cases[] = {
      {"tampered file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         Release evil;
         evil.members = build_members("1.4.0+evil");
         // The archive is overwritten after signing, so the signature still covers the original
         // bytes and no longer matches the served file.
         write_file(t.root_ / "update.bin", make_archive(evil.members));
       },
       [](const FileServer&) { return std::string("signature does not verify"); }},
      {"tampered legacy file",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.legacy = true;
         t.publish(s, r);
         std::string bytes = read_file(t.root_ / "update.bin");
         // Flipping the lowest bit of one byte changes the file after it was signed in the legacy
         // form.
         bytes[600] ^= 1;
         write_file(t.root_ / "update.bin", bytes);
       },
       [](const FileServer&) { return std::string("signature does not verify"); }},
      {"signature of another file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         write_file(t.root_ / "other.bin", make_archive(build_members("1.4.0+other")));
         // A valid signature by the right key, but over other.bin's bytes, so verification against
         // update.bin fails.
         const std::string other = key_->sign(t.root_ / "other.bin");
         t.edit_signature([&](std::string) { return other; });
       },
       [](const FileServer&) { return std::string("signature does not verify"); }},
      {"archive without the module",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // Drops the module, the second member.
         r.members.pop_back();
         t.publish(s, r);
       },
       [](const FileServer&) { return std::string("the update archive has no libshell_gtk.so"); }},
      {"archive without the executable",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // Drops the executable, the first member.
         r.members.erase(r.members.begin());
         t.publish(s, r);
       },
       [](const FileServer&) { return std::string("the update archive has no korvo-staging"); }},
      {"archive with an extra member",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         r.members.push_back({"README", "hello"});
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string(
             "the update archive has a member \"README\" besides korvo-staging and "
             "libshell_gtk.so");
       }},
      {"archive whose member has a path",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // Only a bare member name counts; the same file under a directory is reported as an extra
         // member.
         r.members[1].name = "lib/libshell_gtk.so";
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string(
             "the update archive has a member \"lib/libshell_gtk.so\" besides korvo-staging and "
             "libshell_gtk.so");
       }},
      {"archive whose module is a link",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // A symbolic link is refused even under the expected name.
         r.members[1] = {"libshell_gtk.so", "/usr/lib/evil.so", Member::Kind::symlink};
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string("the update archive member \"libshell_gtk.so\" is not a regular file");
       }},
      {"archive of two builds",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // The executable and the module carry different build identities.
         r.members = build_members("1.4.0+new1", "1.4.0+new2");
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string(
             "the update archive pairs two builds: korvo-staging is 1.4.0+new1 but "
             "libshell_gtk.so is 1.4.0+new2");
       }},
      {"archive without build identities",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // Contents with no build identity in them at all.
         r.members = {{"korvo-staging", "#!/bin/sh\n"}, {"libshell_gtk.so", "module"}};
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string(
             "the update archive member korvo-staging is refused: it carries no build identity");
       }},
      {"archive of the installed build",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // A correctly signed archive whose identity is the installed build, while the manifest
         // offers 1.4.0.
         r.members = build_members("0.0.14+old1");
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string(
             "the signed archive carries build 0.0.14+old1, not version 1.4.0 that the manifest "
             "offers");
       }},
      {"file that is no archive",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // 1024 bytes of 'x' cannot form a ustar header, so the archive is rejected at byte 0.
         r.archive = std::string(1024, 'x');
         t.publish(s, r);
       },
       [](const FileServer&) {
         return std::string("the update archive is not a ustar archive (header at byte 0)");
       }},
      {"trickling download",
       [](UpdaterHttps& t, const FileServer& s) {
         // With a 1500 ms overall deadline the trickled download of the archive cannot finish in
         // time.
         t.options_.download_deadline = std::chrono::milliseconds(1500);
         t.publish(s, {});
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/slow.bin") +
                ": the transfer did not finish within 1500 ms (…";
       }},
      {"stalled download",
       [](UpdaterHttps& t, const FileServer& s) {
         // A one-second window lets the stalled transfer trip the low-speed check; the expected
         // text names a threshold of 100 bytes a second.
         t.options_.low_speed_window = std::chrono::seconds(1);
         t.publish(s, {});
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/stalled.bin") +
                ": the transfer stalled: less than 100 bytes a second for 1 second (…";
       }},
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
           // Changing the trusted comment leaves the file signature intact but breaks the second
           // signature, which covers the trusted comment.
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
         // '*' is outside the Base64 alphabet, so decoding fails.
         m["platforms"]["linux-x86_64"]["signature"] = "not*base64";
         t.write_manifest(m);
       },
       [](const FileServer&) { return std::string("the update signature is not valid Base64"); }},
      {"signature longer than any minisign file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         auto m = json::parse(read_file(t.root_ / "latest.json"));
         // 400000 characters are refused on length alone, before any decoding.
         m["platforms"]["linux-x86_64"]["signature"] = std::string(400000, 'A');
         t.write_manifest(m);
       },
       [](const FileServer&) {
         return std::string("the update signature is longer than 16384 bytes");
       }},
      {"signature of 16384 bytes", signature_of(base64(std::string(16384, '\n'))),
       says("the update signature is not a minisign signature (expected an untrusted comment, "
            "the signature, a trusted comment and its signature)")},
      {"signature of 16385 bytes, as long in Base64 as 16384",
       signature_of(base64(std::string(16385, '\n'))),
       says("the update signature is not a minisign signature (longer than 16384 bytes)")},
      {"signature one Base64 character longer than 16384 bytes take",
       signature_of(std::string(21849, 'A')),
       says("the update signature is longer than 16384 bytes")},
      {"signature that is no minisign file",
       [](UpdaterHttps& t, const FileServer& s) {
         t.publish(s, {});
         auto m = json::parse(read_file(t.root_ / "latest.json"));
         // Valid Base64 whose content has no minisign structure.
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
         // The signature was already published, so the manifest still points at a file that now
         // returns 404.
         std::filesystem::remove(t.root_ / "update.bin");
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/update.bin") + ": HTTP status 404";
       }},
      {"plain HTTP file",
       [](UpdaterHttps& t, const FileServer& s) {
         Release r;
         // The manifest points at plain HTTP on the same port, and the updater refuses the URL
         // itself before any transfer.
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
         // The HTTPS path is answered with a redirect to plain HTTP, which curl refuses to follow.
         r.url = s.url("/moved.bin");
         t.publish(s, r);
       },
       [](const FileServer& s) {
         return "cannot download the update from " + s.url("/moved.bin") +
                ": Protocol \"http\" not supported…";
       }},
  };
  // Each case gets a new install, default options and a server set up with every slow or
  // redirecting path, then must fail with its own error and leave the install exactly as it was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FileServer::Options options;
    if (std::string(c.name) == "truncated download") options.truncate = {"/update.bin"};
    options.redirect = {"/moved.bin=http://127.0.0.1:1/update.bin"};
    options.trickle = {"/slow.bin"};
    options.stall = {"/stalled.bin"};
    // The server is created after SetUp but before prepare because several prepare steps need its
    // URL or port.
    FileServer server(root_.path(), options);
    c.prepare(*this, server);
    // The slow answers serve the published archive under their own names.
    for (const char* slow : {"slow.bin", "stalled.bin"}) {
      // Stops copying when a case has removed update.bin, since copy_file would throw on a missing
      // source.
      if (!std::filesystem::exists(root_ / "update.bin")) break;
      std::filesystem::copy_file(root_ / "update.bin", root_ / slow,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // Both slow paths serve a copy of update.bin, so pointing the manifest at them keeps the
    // signature valid and leaves the transfer speed as the only fault.
    if (std::string(c.name) == "trickling download") retarget("/slow.bin", server);
    if (std::string(c.name) == "stalled download") retarget("/stalled.bin", server);

    const auto result = check_and_install(server);
    // An install that succeeds ends the whole test here, since the later checks would be
    // meaningless.
    ASSERT_FALSE(result);
    expect_error(result.error(), c.error(server));
    expect_install_untouched();
  }
}

// The pair this build made, as a release of its version would ship it.
std::vector<Member> this_builds_pair() {
#ifdef KORVO_BUILT_PAIR
  // Only builds that define KORVO_BUILT_PAIR read the real executable and module from the paths
  // the build provides.
  return {{"korvo-staging", read_file(KORVO_BUILT_EXECUTABLE)},
          {"libshell_gtk.so", read_file(KORVO_BUILT_MODULE)}};
#else
  // Without the pair, the test below runs only its first case.
  return {};
#endif
}

// Whoever controls the manifest cannot move the install back: the version
// that counts is the one inside the signed archive.
TEST_F(UpdaterHttps, AnOlderSignedArchiveOfferedAsNewerIsRefused) {
  struct Case {
    std::string name;
    std::vector<Member> members;
    std::string identity;
  };
  // The identity text is what the error is expected to name, so each case states it beside its
  // members.
  std::vector<Case> cases = {{"stand-in pair", build_members("0.0.14+old1"), "0.0.14+old1"}};
  const auto built = this_builds_pair();
  // The build's real pair carries shell::build_identity(), which is not 0.0.16, so it must be
  // refused the same way.
  if (!built.empty()) cases.push_back({"built pair", built, shell::build_identity().text()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An install and a running version of 0.0.15, so the manifest's 0.0.16 is offered and the
    // refusal can only come from the archive's own identity.
    install_ = std::make_unique<TestInstall>("0.0.15+mid1");
    before_ = install_->snapshot();
    running_ = {0, 0, 15, ""};
    FileServer server(root_.path());
    Release release;
    release.version = "0.0.16";
    release.members = c.members;
    publish(server, release);

    const auto result = check_and_install(server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the signed archive carries build " + c.identity +
                                  ", not version 0.0.16 that the manifest offers");
    // "current" must still name mid1.
    EXPECT_EQ(std::filesystem::read_symlink(install_->root() / "current"), "mid1");
    EXPECT_EQ(install_->snapshot(), before_);
    EXPECT_EQ(install_->start(), std::optional<std::string>("running 0.0.15+mid1\n"));
  }
}

TEST_F(UpdaterHttps, AnArchiveWhoseIdentityIsNotTheManifestsVersionIsRefused) {
  struct Case {
    const char* offered;
    const char* identity;
  };
  // The identity must match the offered version exactly: a different release, a pre-release tag on
  // either side, or build metadata in the manifest's version each refuse the archive.
  const Case cases[] = {{"1.4.0", "1.5.0+new2"},
                        {"1.4.0", "1.4.0-rc.1+new1"},
                        {"1.4.0-rc.1", "1.4.0+new1"},
                        {"1.4.0+meta", "1.4.0+new1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offered) + " carrying " + c.identity);
    SetUp();
    FileServer server(root_.path());
    Release release;
    release.version = c.offered;
    release.members = build_members(c.identity);
    publish(server, release);
    const auto result = check_and_install(server);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the signed archive carries build " + std::string(c.identity) +
                                  ", not version " + c.offered + " that the manifest offers");
    expect_install_untouched();
  }
}

TEST_F(UpdaterHttps, APackagesInstallIsNeverWritten) {
  // The marker is written before the snapshot is retaken, so "untouched" includes it.
  write_file(install_->root() / std::string(shell::PACKAGE_MARKER_NAME), "owned by a package\n");
  before_ = install_->snapshot();
  FileServer server(root_.path());
  publish(server, {});
  // The install is found from the executable, the route on which the marker in the install root is
  // seen.
  by_executable_ = true;
  const auto result = check_and_install(server);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "the install in " +
                                std::filesystem::canonical(install_->root()).string() +
                                " belongs to a package, so only the package manager updates it");
  // Refused before the download.
  EXPECT_FALSE(server.wait_for_request("/update.bin", std::chrono::milliseconds(0)));
  expect_install_untouched();
}

// Two processes that find the same update and install it at once, again and
// again: one installs it, the other finds the install taken or done, and
// "current" names a whole build all the while.
TEST_F(UpdaterHttps, TwoUpdatersAtOnceLeaveOneWholeBuild) {
  FileServer server(root_.path());
  publish(server, {});
  // Twenty rounds give the two processes many chances to interleave. The manifest is published
  // once, and every round gets a new install through SetUp().
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SetUp();
    // The Updater and its offered Update are made before forking, so both children install the
    // same Update from their inherited copies.
    const auto u = updater(server);
    const auto offered = u.check();
    ASSERT_TRUE(offered && offered->has_value());
    // The gate holds both children until the parent has forked them both, so they start as close
    // together as the pipe allows.
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    pid_t children[2];
    int reports[2];  // the failure text of each, if it fails
    for (int i = 0; i < 2; ++i) {
      int report[2];
      ASSERT_EQ(::pipe(report), 0);
      children[i] = ::fork();
      ASSERT_GE(children[i], 0);
      if (children[i] == 0) {
        ::close(gate[1]);
        ::close(report[0]);
        // The read returns only at end of file, which needs every write end of the gate closed:
        // each child closes its own copy, and the parent closes its copy once both children exist.
        char byte;
        (void)!::read(gate[0], &byte, 1);  // both start when the gate closes
        // Each child reports by exit status and through the pipe, and leaves with _exit so no exit
        // handlers or destructors inherited from the test process run in it.
        const auto installed = u.download_and_install(**offered, {}, {});
        // Far shorter than a pipe's buffer, so the write never waits for the parent.
        if (!installed)
          (void)!::write(report[1], installed.error().data(), installed.error().size());
        ::_exit(installed ? 0 : 1);
      }
      ::close(report[1]);
      // The parent has closed its write end, so reading this descriptor ends once the child exits.
      reports[i] = report[0];
    }
    ::close(gate[0]);
    ::close(gate[1]);

    int ended = 0;
    int installed = 0;
    std::vector<std::string> broken;
    const auto root_now = install_->root();
    // While the children run, the parent keeps reading "current" and records every moment it fails
    // to resolve or names a directory without korvo-staging.
    while (ended < 2) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(root_now / "current", error);
      if (error || !std::filesystem::exists(root_now / target / "korvo-staging")) {
        broken.push_back(error ? error.message() : target.string());
      }
      for (auto& child : children) {
        int status = 0;
        // WNOHANG keeps the polling going while a child is still running, and setting the slot to
        // zero stops a reaped child from being waited on twice.
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
          child = 0;
          ++ended;
          if (WIFEXITED(status) && WEXITSTATUS(status) == 0) ++installed;
        }
      }
    }
    // The other one met the lock, or found the build already installed.
    const std::string dir = std::filesystem::canonical(root_now).string();
    // The two outcomes the loser may meet: the winner still holds the lock, or the winner has
    // already finished.
    const std::string met_lock =
        "another process is updating the install in " + dir + "; this pass leaves it to that one";
    const std::string found_done =
        "the update carries build 1.4.0+new1, which is the one installed";
    std::vector<std::string> failures;
    for (const int fd : reports) {
      std::string text;
      char buffer[512];
      // Reads until end of file, so a long failure text is gathered from several reads.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
      ::close(fd);
      if (!text.empty()) failures.push_back(text);
    }
    // Exactly one child failed and wrote text, and installed below must count exactly one success.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0] == met_lock || failures[0] == found_done) << failures[0];
    EXPECT_TRUE(broken.empty()) << "current named " << broken.front();
    EXPECT_EQ(installed, 1);
    // The concurrent install leaves the same layout as a single one.
    EXPECT_EQ(list_dir(root_now), (std::vector<std::string>{"current", "new1", "old1"}));
    EXPECT_EQ(install_->start(), std::optional<std::string>(NEW_START));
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
  // The cases share one server and served directory without resetting them, and each prepare step
  // fully replaces or removes latest.json.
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
      // 3 is the byte length of the trailing "…", so only the prefix before it is compared.
      EXPECT_TRUE(offered.error().starts_with(c.error.substr(0, c.error.size() - 3)))
          << offered.error();
    } else {
      EXPECT_EQ(offered.error(), c.error);
    }
  }
}

TEST_F(UpdaterHttps, AnInstallThisUserCannotWriteIsLeftAlone) {
  FileServer server(root_.path());
  publish(server, {});
  const auto u = updater(server);
  const auto offered = u.check();
  // The Update is obtained before write access is taken away, so only download_and_install meets
  // the restriction.
  ASSERT_TRUE(offered && offered->has_value());
  ::chmod(install_->prefix().c_str(), 0755);

  // The callable runs with the install root unwritable and reports either "installed" or the error
  // text.
  const std::string result = without_write_access(install_->root(), [&] {
    const auto installed = u.download_and_install(**offered, {}, {});
    return installed ? std::string("installed") : installed.error();
  });
  EXPECT_EQ(result, "the install in " + install_->root().string() +
                        " cannot be written by this user (Permission denied (os error 13))");
  // Refused before the download.
  EXPECT_FALSE(server.wait_for_request("/update.bin", std::chrono::milliseconds(0)));
  expect_install_untouched();
}

TEST_F(UpdaterHttps, HostileManifestsAreRefusedWithoutHarm) {
  // head leaves the value of the platform entry open, so each case's text is placed where the
  // entry object should be.
  const std::string head = R"({"version":"1.4.0","platforms":{"linux-x86_64":)";
  const std::string good = R"({"version":"1.4.0","platforms":{}})";
  struct Case {
    const char* name;
    std::string manifest;
    bool trickle;
    // An empty error marks the trickle case, which fails during the fetch and is checked
    // separately.
    std::string error;  // after "malformed update manifest from <url>: " unless it fails earlier
  };
  // head opens two objects, so with 1-based columns the fifteenth '[' at column head.size()+15 is
  // the seventeenth level; the parser stops there without reading the 200,000 closing brackets.
  const Case cases[] = {
      {"nested 200,000 deep", head + std::string(200000, '[') + std::string(200000, ']') + "}}",
       false, "nesting deeper than 16 levels at line 1 column " + std::to_string(head.size() + 15)},
      {"bytes after a NUL", good + std::string(1, '\0') + R"({"version":"9.0.0"})", false,
       "trailing characters at line 1 column " + std::to_string(good.size() + 1)},
      {"trickling", good + std::string(20000, ' '), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    FileServer::Options options;
    if (c.trickle) options.trickle = {"/latest.json"};
    FileServer server(root_.path(), options);
    write_file(root_ / "latest.json", c.manifest);
    // Set after SetUp, which clears options_, and before updater() copies them.
    if (c.trickle) options_.manifest_deadline = std::chrono::milliseconds(1500);

    const auto offered = updater(server).check();
    ASSERT_FALSE(offered);
    const std::string url = server.url("/latest.json");
    if (c.trickle) {
      expect_error(offered.error(), "cannot fetch the update manifest from " + url +
                                        ": the transfer did not finish within 1500 ms (…");
    } else {
      EXPECT_EQ(offered.error(), "malformed update manifest from " + url + ": " + c.error);
    }
    expect_install_untouched();
  }
}

TEST_F(UpdaterHttps, AServerThatIsDownGivesCurlsText) {
  // No server is expected to listen on this port, so the fetch fails at connect and the error
  // carries curl's own text.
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
  // Without the test CA, the server's certificate chains to no trusted authority and curl refuses
  // the TLS handshake.
  const auto offered = updater({server.url("/latest.json")}, /*trust_test_ca=*/false).check();
  ASSERT_FALSE(offered);
  EXPECT_TRUE(offered.error().starts_with("cannot fetch the update manifest from " +
                                          server.url("/latest.json") + ": SSL certificate problem"))
      << offered.error();
}

TEST_F(UpdaterHttps, TheNextEndpointIsTriedWhenOneFails) {
  FileServer server(root_.path());
  publish(server, {});
  // The first endpoint gives 404, and check() moves on to the second rather than failing.
  const auto offered = updater({server.url("/missing.json"), server.url("/latest.json")}).check();
  ASSERT_TRUE(offered) << offered.error();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "1.4.0");
}

TEST(HttpsGet, PlainHttpIsNeverSpoken) {
  TempDir root;
  write_file(root / "latest.json", "{}");
  // A plain HTTP server, to show https_get refuses the scheme even when called directly.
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
  // The bound is inclusive: a 5000-byte body is refused at 4096 and 4999 and accepted at 5000.
  options.max_bytes = 4096;
  options.extra_ca_file = test_pki().ca;
  const auto body = shell::https_get(server.url("/big"), options);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "the response is larger than 4096 bytes");
  options.max_bytes = 4999;
  EXPECT_EQ(shell::https_get(server.url("/big"), options).error(),
            "the response is larger than 4999 bytes");
  options.max_bytes = 5000;
  EXPECT_EQ(shell::https_get(server.url("/big"), options).value().size(), 5000u);
}

TEST(HttpsDownload, WritesTheBodyToTheFileWithinTheBound) {
  TempDir root;
  write_file(root / "big", std::string(5000, 'b'));
  FileServer server(root.path());
  shell::HttpsGetOptions options;
  options.extra_ca_file = test_pki().ca;
  for (const std::size_t bound : {4096u, 4999u, 5000u}) {
    SCOPED_TRACE(bound);
    options.max_bytes = bound;
    // The temporary file is removed when closed; fstat reads its size through the descriptor
    // https_download wrote to.
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const auto done = shell::https_download(server.url("/big"), options, ::fileno(file));
    struct stat info {};
    ::fstat(::fileno(file), &info);
    std::fclose(file);
    // Bounds below the body's 5000 bytes fail with the same text as https_get, and the bound of
    // 5000 writes the whole body.
    if (bound < 5000) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error(), "the response is larger than " + std::to_string(bound) + " bytes");
    } else {
      ASSERT_TRUE(done) << done.error();
      EXPECT_EQ(info.st_size, 5000);
    }
  }
}

}  // namespace
