/*
 * Tests the reading of the updater's plugin settings and of the release manifest.
 * parse_updater_settings takes a pointer to the "updater" JSON entry, where null means the entry
 * is absent, and yields the endpoints, the install mode and a minisign public key given as Base64
 * of the whole key file. parse_update_manifest reads the manifest, and update_for_platform picks
 * one platform's entry from it. The tests pin every error text and the exact size, length and
 * depth bounds.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/updater.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
using nlohmann::json;

// The shipped shape of the entry, with a key of the tool's making.
json shipped_entry(const std::string& pubkey) {
  return {
      {"endpoints", {"https://releases.korvo.example/korvo-desktop-staging-releases/latest.json"}},
      {"pubkey", pubkey},
      {"windows", {{"installMode", "passive"}}}};
}

// One key is made for the suite and shared by every test in it.
class UpdaterSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new MinisignKey; }
  static void TearDownTestSuite() { delete key_; }
  static MinisignKey* key_;
};
MinisignKey* UpdaterSettingsTest::key_ = nullptr;

TEST_F(UpdaterSettingsTest, ReadsTheShippedForm) {
  const std::string pubkey = key_->pubkey_setting();
  // The key file is at most 113 bytes, and Base64 of 113 bytes takes ceil(113 / 3) * 4 = 152
  // characters.
  EXPECT_EQ(pubkey.size(), 152u);
  const json entry = shipped_entry(pubkey);
  const auto settings = shell::parse_updater_settings(&entry);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->endpoints, std::vector<std::string>{entry["endpoints"][0]});
  EXPECT_EQ(settings->install_mode, "passive");
  const auto direct = shell::minisign::parse_public_key(key_->public_file());
  EXPECT_EQ(settings->public_key.key, direct->key);
  EXPECT_EQ(settings->public_key.key_id, direct->key_id);
}

TEST_F(UpdaterSettingsTest, SaysWhyNoUpdaterCanBeMade) {
  const std::string pubkey = key_->pubkey_setting();
  // A discarded json value marks the key for removal; any other value replaces it.
  const auto with = [&](const char* key, json value) {
    json entry = shipped_entry(pubkey);
    if (value.is_discarded()) {
      entry.erase(key);
    } else {
      entry[key] = std::move(value);
    }
    return entry;
  };
  const json removed = json::value_t::discarded;
  struct Case {
    json entry;
    std::string error;
  };
  // An endpoints value that is a single string, not an array, counts as naming no endpoint, and a
  // pubkey that is not a string counts as no key.
  const Case cases[] = {
      {json::array(), "the \"updater\" plugin settings are not an object"},
      {with("endpoints", removed), "the updater settings name no endpoint"},
      {with("endpoints", json::array()), "the updater settings name no endpoint"},
      {with("endpoints", "https://a.example/latest.json"), "the updater settings name no endpoint"},
      {with("endpoints", {1}), "an updater endpoint is not a string"},
      {with("endpoints", {"http://releases.korvo.example/latest.json"}),
       "the update endpoint \"http://releases.korvo.example/latest.json\" does not use HTTPS"},
      {with("endpoints", {"releases.korvo.example/latest.json"}),
       "the update endpoint \"releases.korvo.example/latest.json\" is not a valid URL: relative "
       "URL without a base"},
      {with("pubkey", removed), "the updater settings have no public key"},
      {with("pubkey", 5), "the updater settings have no public key"},
      {with("pubkey", "not base64!"), "the updater public key is not valid Base64"},
      {with("pubkey",
            base64("untrusted comment: x\n" + base64("XX" + std::string(40, 'k')) + "\n")),
       "the updater public key is not an Ed25519 minisign public key"},
      {with("pubkey", base64("just text")),
       "the updater public key is not a minisign public key (its key line is not valid Base64)"},
      {with("windows", "passive"), "the updater's \"windows\" settings are not an object"},
      {with("windows", {{"installMode", "silent"}}),
       "unknown update install mode \"silent\" (expected \"basicUi\", \"quiet\" or \"passive\")"},
  };
  for (const auto& c : cases) {
    const auto settings = shell::parse_updater_settings(&c.entry);
    ASSERT_FALSE(settings) << c.entry.dump();
    EXPECT_EQ(settings.error(), c.error) << c.entry.dump();
  }
  // A null pointer stands for a settings object with no "updater" entry.
  EXPECT_EQ(shell::parse_updater_settings(nullptr).error(),
            "no \"updater\" entry in the plugin settings");
}

TEST_F(UpdaterSettingsTest, ThePublicKeysLengthBoundIsExact) {
  // The key file with its comment line lengthened to `size` bytes.
  const std::string file = key_->public_file();
  const auto sized = [&](std::size_t size) {
    std::string longer = file;
    // The 'k's go before the first newline, lengthening the comment line so that the file is
    // exactly size bytes.
    longer.insert(file.find('\n'), size - file.size(), 'k');
    return shipped_entry(base64(longer));
  };
  const json at_bound = sized(shell::minisign::MAX_PUBLIC_KEY_BYTES);
  const auto settings = shell::parse_updater_settings(&at_bound);
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->public_key.key_id, shell::minisign::parse_public_key(file)->key_id);
  // One byte more still fits the Base64 length that 2048 bytes may take.
  const json past = sized(shell::minisign::MAX_PUBLIC_KEY_BYTES + 1);
  EXPECT_EQ(shell::parse_updater_settings(&past).error(),
            "the updater public key is not a minisign public key (longer than 2048 bytes)");
  // 2050 bytes need ceil(2050 / 3) * 4 = 2736 Base64 characters, more than the 2732 that 2048
  // bytes take, so the key is refused on its encoded length before it is decoded.
  const json beyond = sized(shell::minisign::MAX_PUBLIC_KEY_BYTES + 2);
  EXPECT_EQ(shell::parse_updater_settings(&beyond).error(), "the updater public key is too long");
}

TEST_F(UpdaterSettingsTest, InstallModeDefaultsToPassive) {
  json entry = shipped_entry(key_->pubkey_setting());
  entry.erase("windows");
  // With no "windows" object the mode falls back to passive; a valid mode given there replaces it.
  EXPECT_EQ(shell::parse_updater_settings(&entry)->install_mode, "passive");
  entry["windows"] = {{"installMode", "quiet"}};
  EXPECT_EQ(shell::parse_updater_settings(&entry)->install_mode, "quiet");
}

TEST(UpdateManifest, ReadsTheUpdateForThePlatform) {
  const auto manifest = shell::parse_update_manifest(R"({
    "version": "1.4.0", "notes": "Fixes", "pub_date": "2026-12-01T00:00:00Z",
    "platforms": {"linux-x86_64": {"url": "https://h.example/u", "signature": "c2ln"},
                  "windows-x86_64": {"url": "https://h.example/w.exe"}}})");
  ASSERT_TRUE(manifest) << manifest.error();
  // The version string is also parsed into a SemVer, and the optional notes and pub_date are
  // copied as given.
  const auto update = shell::update_for_platform(*manifest, "linux-x86_64");
  ASSERT_TRUE(update) << update.error();
  EXPECT_EQ(update->version, "1.4.0");
  EXPECT_EQ(update->semver, (shell::SemVer{1, 4, 0, ""}));
  EXPECT_EQ(update->notes, "Fixes");
  EXPECT_EQ(update->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(update->url, "https://h.example/u");
  EXPECT_EQ(update->signature, "c2ln");
  // Each platform entry is checked only when it is asked for, so the entry without a signature
  // does not spoil the manifest.
  EXPECT_EQ(shell::update_for_platform(*manifest, "windows-x86_64").error(),
            "malformed update manifest: platforms.windows-x86_64.signature is missing or not a "
            "string");
  EXPECT_EQ(shell::update_for_platform(*manifest, "linux-aarch64").error(),
            "the update manifest has no entry for platform \"linux-aarch64\"");
}

TEST(UpdateManifest, SaysWhatIsMalformed) {
  struct Case {
    const char* text;
    const char* error;
  };
  // notes and pub_date may be left out, but when present they must be strings.
  const Case cases[] = {
      {"[]", "the manifest is not a JSON object"},
      {R"({"platforms": {}})", "\"version\" is missing or not a string"},
      {R"({"version": 14, "platforms": {}})", "\"version\" is missing or not a string"},
      {R"({"version": "1.4", "platforms": {}})", "\"version\": \"1.4\" is not a semantic version"},
      {R"({"version": "1.4.0"})", "\"platforms\" is missing or not an object"},
      {R"({"version": "1.4.0", "platforms": []})", "\"platforms\" is missing or not an object"},
      {R"({"version": "1.4.0", "notes": 1, "platforms": {}})", "\"notes\" is not a string"},
      {R"({"version": "1.4.0", "pub_date": 1, "platforms": {}})", "\"pub_date\" is not a string"},
  };
  for (const auto& c : cases) {
    const auto manifest = shell::parse_update_manifest(c.text);
    ASSERT_FALSE(manifest) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
  const auto broken = shell::parse_update_manifest("{\"version\": ");
  ASSERT_FALSE(broken);
  // The parser's own message is passed through: column 12 is just past the 12 characters of the
  // cut-short text.
  EXPECT_EQ(broken.error(), "EOF while parsing a value at line 1 column 12");
}

TEST(UpdateManifest, ItsSizeAndDepthBoundsAreExact) {
  const std::string minimal = R"({"version": "1.4.0", "platforms": {}})";
  const auto padded = [&](std::size_t size) {
    return minimal + std::string(size - minimal.size(), ' ');
  };
  // MAX_MANIFEST_BYTES is inclusive: padding to exactly 1048576 bytes is accepted, and one more
  // byte is refused.
  EXPECT_TRUE(shell::parse_update_manifest(padded(shell::MAX_MANIFEST_BYTES)));
  EXPECT_EQ(shell::parse_update_manifest(padded(shell::MAX_MANIFEST_BYTES + 1)).error(),
            "JSON text larger than 1048576 bytes");

  // The manifest itself is one level; "x" holds the rest.
  const auto nested = [](std::size_t levels) {
    return R"({"version": "1.4.0", "platforms": {}, "x": )" + std::string(levels, '[') +
           std::string(levels, ']') + "}";
  };
  // 15 arrays plus the manifest object make 16 levels and are accepted; 16 arrays make 17 levels
  // and are refused.
  EXPECT_TRUE(shell::parse_update_manifest(nested(15)));
  const auto deeper = shell::parse_update_manifest(nested(16));
  ASSERT_FALSE(deeper);
  EXPECT_TRUE(deeper.error().starts_with("nesting deeper than 16 levels at line 1 column "))
      << deeper.error();
}

}  // namespace
