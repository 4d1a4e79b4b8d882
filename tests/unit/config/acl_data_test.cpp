/*
 * Tests the korvo parsing and derivation code. parse_capability and parse_manifest must reject
 * malformed input by throwing std::runtime_error, and derive_access_table must turn capabilities
 * plus a manifest map into an access table. command_key must build the keys that table uses.
 * small_manifests supplies a minimal map with core, core:event, opener and the app's own manifest
 * for the derivation tests.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "config/access_derivation.hpp"
#include "config/acl_data.hpp"

namespace {

using nlohmann::json;

TEST(CapabilityFile, InvalidConstantsStopTheBuild) {
  struct Case {
    std::string name;
    std::string capability;
    std::string message;
  };
  const Case cases[] = {
      {"label with a blank", R"({"identifier":"c","windows":["ma in"],"permissions":[]})",
       "capability c windows: invalid label pattern \"ma in\""},
      {"remote pattern not a URL",
       R"({"identifier":"c","remote":{"urls":["staging.korvo.example"]},"permissions":[]})",
       "capability c: remote URL pattern \"staging.korvo.example\": relative URL without a base"},
      {"bad permission identifier", R"({"identifier":"c","permissions":["Core:Default"]})",
       "capability c permission: invalid permission identifier \"Core:Default\""},
      {"empty identifier part", R"({"identifier":"c","permissions":["core::default"]})",
       "capability c permission: invalid permission identifier \"core::default\""},
      {"unknown key", R"({"identifier":"c","permissions":[],"platforms":["linux"]})",
       "capability: unknown key platforms"},
      {"no permissions", R"({"identifier":"c"})", "capability c: missing key permissions"},
  };
  for (const auto& c : cases) {
    // When parsing does not throw, ADD_FAILURE records the case and the loop goes on to the next
    // one. An exception of another type would escape the loop and fail the whole test.
    try {
      korvo::parse_capability(json::parse(c.capability));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::runtime_error& error) {
      // The message must match character for character, including the capability identifier and
      // the quoted offending value.
      EXPECT_EQ(std::string(error.what()), c.message) << c.name;
    }
  }
}

TEST(ManifestFile, InvalidConstantsStopTheBuild) {
  // Only the exception type is checked here. The inputs include an uppercase key, a command name
  // with a blank, a permission named "default" and a default-set reference "x:" with an empty
  // part.
  const char* cases[] = {
      R"({"key":"Core","permissions":{}})",
      R"({"key":"x","permissions":{"allow-a":{"allow":["a b"]}}})",
      R"({"key":"x","permissions":{"allow-a":{"allow":["a"],"scope":{"allow":[]}}}})",
      R"({"key":"x","permissions":{"default":{"allow":["a"]}}})",
      R"({"key":"x","default":["x:"],"permissions":{}})",
  };
  for (const char* manifest : cases) {
    EXPECT_THROW(korvo::parse_manifest(json::parse(manifest)), std::runtime_error) << manifest;
  }
}

korvo::ManifestMap small_manifests() {
  korvo::ManifestMap manifests;
  for (const char* text : {
           R"({"key":"core","default":["core:event:default"],"permissions":{}})",
           R"({"key":"core:event","default":["allow-emit"],
               "permissions":{"allow-emit":{"allow":["emit"]},"deny-emit":{"deny":["emit"]}}})",
           R"({"key":"opener","default":["allow-open-url","allow-default-urls"],
               "permissions":{"allow-open-url":{"allow":["open_url"]},
                              "allow-default-urls":{"scope":{"allow":[{"url":"tel:*"}]}}}})",
       }) {
    // parse_manifest returns the manifest's key together with the manifest, and the key becomes
    // the map key.
    auto [key, manifest] = korvo::parse_manifest(json::parse(text));
    manifests.emplace(key, std::move(manifest));
  }
  // The app manifest has the single command open_external, so the unprefixed permission
  // "allow-open-external" resolves while "allow-local-runner-wake" does not.
  manifests.emplace(std::string(korvo::APP_MANIFEST_KEY), korvo::app_manifest({"open_external"}));
  return manifests;
}

// Capability a expands core:default to core:event:default and then allow-emit, giving
// plugin:event|emit. Its opener:default adds open_url plus the global tel:* scope, and
// allow-open-external adds open_external. Capability b denies emit and allows open_url with an
// inline URL scope. The result has one entry per remote URL, and the inline scope gets id 1.
TEST(Derivation, SetsExpandAndCapabilitiesStaySeparate) {
  auto first = korvo::parse_capability(json::parse(
      R"({"identifier":"a","windows":["main"],"local":true,
          "permissions":["core:default","opener:default","allow-open-external"]})"));
  auto second = korvo::parse_capability(json::parse(
      R"({"identifier":"b","windows":["main","child-*"],
          "remote":{"urls":["https://one.example","https://two.example"]},
          "permissions":["core:event:deny-emit",
                         {"identifier":"opener:allow-open-url","allow":[{"url":"https://*"}]}]})"));
  auto table = korvo::derive_access_table({first, second}, small_manifests());

  std::vector<std::string> keys;
  for (const auto& [key, entries] : table.allowed) keys.push_back(key);
  // The keys come out sorted, as the traversal of allowed yields them in key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"open_external", "plugin:event|emit",
                                            "plugin:opener|open_url"}));
  const auto& open_url = table.allowed.at("plugin:opener|open_url");
  ASSERT_EQ(open_url.size(), 3u);
  EXPECT_TRUE(open_url[0].context.local);
  EXPECT_FALSE(open_url[0].scope_id);
  EXPECT_EQ(open_url[1].context.url, "https://one.example");
  EXPECT_EQ(open_url[2].context.url, "https://two.example");
  // Windows given as ["main", "child-*"] are stored sorted.
  EXPECT_EQ(open_url[1].windows, (std::vector<std::string>{"child-*", "main"}));
  EXPECT_EQ(open_url[1].scope_id, std::optional<std::uint64_t>(1));
  EXPECT_EQ(open_url[2].scope_id, std::optional<std::uint64_t>(1));

  ASSERT_EQ(table.denied.size(), 1u);
  // Two deny entries for emit, one for each of capability b's two remote URLs.
  EXPECT_EQ(table.denied.at("plugin:event|emit").size(), 2u);
  EXPECT_EQ(table.global_scopes.at("opener").allow, (std::vector<json>{{{"url", "tel:*"}}}));
  EXPECT_EQ(table.command_scopes.at(1).allow, (std::vector<json>{{{"url", "https://*"}}}));
  EXPECT_TRUE(table.has_app_manifest);
}

TEST(Derivation, UnknownPermissionsStopTheBuild) {
  // Each name is unresolvable in its own way: an unknown manifest, an unknown permission in a
  // known manifest, an app permission for a command the app manifest lacks, and a manifest key
  // missing from the map.
  const char* identifiers[] = {"nothing:default", "core:event:allow-nothing",
                               "allow-local-runner-wake", "core:app:default"};
  for (const char* identifier : identifiers) {
    shell::Capability capability;
    capability.identifier = "c";
    capability.windows = {"main"};
    capability.local = true;
    capability.permissions = {{identifier, std::nullopt}};
    EXPECT_THROW(korvo::derive_access_table({capability}, small_manifests()), std::runtime_error)
        << identifier;
  }
}

TEST(CommandKey, OwnCommandsByNamePlatformOnesPrefixed) {
  // The app manifest's commands keep their bare name. Other manifests' commands get "plugin:", the
  // manifest name with any leading "core:" dropped, a "|", and the command name.
  EXPECT_EQ(korvo::command_key("__app-acl__", "open_external"), "open_external");
  EXPECT_EQ(korvo::command_key("core:window", "start_dragging"), "plugin:window|start_dragging");
  EXPECT_EQ(korvo::command_key("window-state", "filename"), "plugin:window-state|filename");
}

}  // namespace
