/*
 * Checks the built application context against the staging deployment: identity and page settings,
 * the three capability entries, the two plugin configurations, package metadata, icons and the
 * access manifests. Every test reads the same shared context from context() and none of them
 * changes it. The updater key test unpacks the minisign public key with a local Base64 decoder.
 * The outer text holds a comment line naming the key id and a second Base64 line, and the decoded
 * record of that line must carry the same id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "config/deployment.hpp"
#include "context_fixture.hpp"

namespace {

using korvo::test::context;
using nlohmann::json;

// Decodes standard Base64 by shifting 6 bits per character into bits and emitting the low 8 of the
// held bits whenever at least 8 are pending. For four characters count runs 6, 12→4, 10→2, 8→0,
// which gives three bytes. Decoding stops at the first '=', so padding adds no byte.
std::string base64_decode(std::string_view text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    auto value = alphabet.find(c);
    if (value == std::string::npos) ADD_FAILURE() << "not Base64: " << c;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xff));
    }
  }
  return out;
}

TEST(AppSettings, IdentityAndPageSettings) {
  const auto& settings = context().settings;
  EXPECT_EQ(settings.product_name, "Korvo Staging");
  EXPECT_EQ(settings.executable_name, "korvo-staging");
  EXPECT_EQ(settings.app_version, "0.0.14");
  // The identifier must match the deployment value and also carry the staging suffix, so this
  // fails unless the deployment value itself ends in .desktop.staging.
  EXPECT_EQ(settings.bundle_identifier, korvo::deployment::bundle_identifier());
  EXPECT_TRUE(settings.bundle_identifier.ends_with(".desktop.staging"));
  EXPECT_TRUE(settings.declared_windows.empty());
  EXPECT_TRUE(settings.global_page_api);
  EXPECT_FALSE(settings.content_security_policy.has_value());
  EXPECT_EQ(settings.frontend_dir, "dist-staging");
  EXPECT_EQ(settings.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                             "icons/128x128@2x.png",
                                                             "icons/icon.icns", "icons/icon.ico"}));
}

TEST(AppSettings, CapabilityListNamesMainAndWritesTheOthersInFull) {
  const auto& list = context().settings.capability_list;
  // The first entry refers to a capability by identifier alone. Entries 1 and 2 are written out in
  // full, so their inline_capability must be set.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].identifier, "main");
  EXPECT_FALSE(list[0].inline_capability.has_value());

  ASSERT_TRUE(list[1].inline_capability.has_value());
  const auto& remote = *list[1].inline_capability;
  EXPECT_EQ(remote.identifier, "remote-staging");
  EXPECT_EQ(remote.description,
            "IPC access for the Korvo web app origins loaded in the shell windows");
  EXPECT_EQ(remote.windows, (std::vector<std::string>{"main", "child-*"}));
  EXPECT_TRUE(remote.webviews.empty());
  EXPECT_TRUE(remote.local);
  EXPECT_EQ(remote.remote_urls,
            std::vector<std::string>{std::string(korvo::deployment::web_origin())});
  // Only the first and last of the eleven permissions are pinned. The last one carries a URL scope
  // that allows any https address plus the localhost:3000 origin, both bare and with any path, and
  // it denies nothing.
  ASSERT_EQ(remote.permissions.size(), 11u);
  EXPECT_EQ(remote.permissions[0].identifier, "core:event:default");
  EXPECT_EQ(remote.permissions[10].identifier, "opener:allow-open-url");
  ASSERT_TRUE(remote.permissions[10].scope.has_value());
  EXPECT_EQ(remote.permissions[10].scope->allow,
            (std::vector<json>{{{"url", "https://*"}},
                               {{"url", "http://localhost:3000"}},
                               {{"url", "http://localhost:3000/*"}}}));
  EXPECT_TRUE(remote.permissions[10].scope->deny.empty());

  ASSERT_TRUE(list[2].inline_capability.has_value());
  const auto& local = *list[2].inline_capability;
  EXPECT_EQ(local.identifier, "local-execution-staging");
  EXPECT_EQ(local.description,
            "Narrow local project controls for the trusted main Korvo window only");
  EXPECT_EQ(local.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(local.local);
  EXPECT_EQ(local.permissions.size(), 10u);
}

TEST(PluginSettings, ExactlyDeepLinkAndUpdater) {
  const auto& plugins = context().settings.plugin_settings;
  ASSERT_EQ(plugins.size(), 2u);
  // Exactly two plugin configurations exist. The updater one is rebuilt here from the deployment
  // endpoint and public key, with a passive installMode under its windows key.
  EXPECT_EQ(plugins.at("deep-link"), json::parse(R"({"desktop":{"schemes":["korvo-staging"]}})"));
  json updater = {{"endpoints", {std::string(korvo::deployment::update_endpoint())}},
                  {"pubkey", std::string(korvo::deployment::update_public_key())},
                  {"windows", {{"installMode", "passive"}}}};
  EXPECT_EQ(plugins.at("updater"), updater);
  // These plugins have access manifests (see IconsScriptsAndManifests) but must carry no plugin
  // configuration.
  for (const char* other : {"notification", "opener", "window-state", "single-instance"}) {
    EXPECT_FALSE(plugins.contains(other)) << other;
  }
}

TEST(PluginSettings, UpdateEndpointIsOneFixedHttpsAddress) {
  const auto& endpoints = context().settings.plugin_settings.at("updater").at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  auto endpoint = endpoints[0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/korvo-desktop-staging-releases/latest.json"));
  // No '{' may appear, so the address is fixed and has no brace-delimited part to fill in.
  EXPECT_EQ(endpoint.find('{'), std::string::npos);
}

TEST(PluginSettings, PublicKeyIsAMinisignKeyFile) {
  auto key = context().settings.plugin_settings.at("updater").at("pubkey").get<std::string>();
  // 152 characters with a single '=' decode to 152 / 4 * 3 - 1 = 113 bytes.
  ASSERT_EQ(key.size(), 152u);
  EXPECT_TRUE(key.ends_with("=") && !key.ends_with("=="));

  std::string file = base64_decode(key);
  ASSERT_EQ(file.size(), 113u);
  ASSERT_TRUE(file.ends_with("\n"));
  auto first_end = file.find('\n');
  std::string comment = file.substr(0, first_end);
  // The decoded file is two lines, each ending in '\n'. The second line starts after the first
  // separator, and the 2 in the length drops both that separator and the final '\n'.
  std::string second = file.substr(first_end + 1, file.size() - first_end - 2);
  EXPECT_EQ(second.find('\n'), std::string::npos);

  const std::string prefix = "untrusted comment: minisign public key ";
  ASSERT_TRUE(comment.starts_with(prefix));
  std::string key_id_hex = comment.substr(prefix.size());
  // The 39-character prefix, 16 hex digits and a newline make 56 bytes. Adding the 56-character
  // second line and its newline gives the 113.
  ASSERT_EQ(key_id_hex.size(), 16u);

  ASSERT_EQ(second.size(), 56u);
  std::string record = base64_decode(second);
  // 56 Base64 characters with no padding give 42 bytes: the two-byte algorithm tag "Ed", an 8-byte
  // key id at bytes 2 to 9, and a 32-byte Ed25519 key.
  ASSERT_EQ(record.size(), 42u);
  EXPECT_EQ(record.substr(0, 2), "Ed");
  // The comment shows the key id as a little-endian number.
  std::string shown;
  // Walking from byte 9 down to byte 2 prints the most significant byte first, as two upper-case
  // hex digits per byte, so the result can be compared as text with the 16 digits in the comment.
  for (int i = 9; i >= 2; --i) {
    static const char digits[] = "0123456789ABCDEF";
    auto byte = static_cast<unsigned char>(record[i]);
    shown += digits[byte >> 4];
    shown += digits[byte & 15];
  }
  EXPECT_EQ(shown, key_id_hex);
}

TEST(PackageMeta, NameVersionAndDescription) {
  const auto& package = context().package;
  EXPECT_EQ(package.name, "Korvo Staging");
  // Version 0.0.14 with an empty pre-release part matches app_version in the settings test.
  // Authors is an empty string, not absent.
  EXPECT_EQ(package.version, (shell::SemVer{0, 0, 14, ""}));
  EXPECT_EQ(package.authors, "");
  EXPECT_EQ(package.description, "Korvo desktop shell");
  EXPECT_EQ(package.package_name, "korvo-desktop");
}

TEST(AppContext, IconsScriptsAndManifests) {
  const auto& ctx = context();
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  // 4096 bytes is 32 × 32 pixels × 4 RGBA channels.
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.page_api_scripts.size(), 6u);
  EXPECT_TRUE(ctx.access.table.has_app_manifest);

  std::vector<std::string> keys;
  // Keys are collected in iteration order. The expected list is in ascending byte order, with '_'
  // sorting before 'c' and "core" before "core:app".
  for (const auto& [key, manifest] : ctx.access.manifests) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "__app-acl__", "core", "core:app", "core:event", "core:image", "core:menu",
                      "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                      "deep-link", "notification", "opener", "updater", "window-state"}));
}

TEST(AppManifest, AllowAndDenyForSixteenCommands) {
  const auto& app = context().access.manifests.at("__app-acl__");
  EXPECT_FALSE(app.default_set.has_value());
  // There are 32 permissions, and each names exactly one command in the list that matches its
  // prefix and none in the other. The name is the prefix plus the command with underscores turned
  // into dashes, so open_external becomes allow-open-external.
  ASSERT_EQ(app.permissions.size(), 32u);
  std::size_t allows = 0;
  for (const auto& [name, permission] : app.permissions) {
    EXPECT_FALSE(permission.scope.has_value()) << name;
    bool allow = name.starts_with("allow-");
    ASSERT_TRUE(allow || name.starts_with("deny-")) << name;
    const auto& listed = allow ? permission.commands_allowed : permission.commands_denied;
    const auto& other = allow ? permission.commands_denied : permission.commands_allowed;
    ASSERT_EQ(listed.size(), 1u) << name;
    EXPECT_TRUE(other.empty()) << name;
    std::string dashed = listed[0];
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    EXPECT_EQ(name, (allow ? "allow-" : "deny-") + dashed);
    allows += allow;
  }
  // 16 allow entries leave 16 deny entries. local_runner_wake has no allow entry, which is why the
  // dispatcher test gets an ACL refusal for it.
  EXPECT_EQ(allows, 16u);
  EXPECT_FALSE(app.permissions.contains("allow-local-runner-wake"));
  EXPECT_EQ(app.permissions.at("allow-open-external").commands_allowed,
            std::vector<std::string>{"open_external"});
}

}  // namespace
