// Reading the capability and permission-manifest files of the configuration.
// Every reader validates what it reads and throws std::runtime_error naming
// the faulty value: the files are constants, so a failure is a build fault.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/access.hpp"

namespace korvo {

// The key of the program's own permission manifest.
inline constexpr std::string_view APP_MANIFEST_KEY = "__app-acl__";

shell::Capability parse_capability(const nlohmann::json& value);

// A bare identifier (defined in a capability file) or a capability in full.
shell::CapabilityRef parse_capability_ref(const nlohmann::json& value);

// A manifest file: {"key", "default"?, "permissions"}. Returns the key and the manifest.
std::pair<std::string, shell::PermissionManifest> parse_manifest(const nlohmann::json& value);

// The program's own manifest: "allow-c" and "deny-c" for each command C,
// c being C with "_" written as "-"; no default set.
shell::PermissionManifest app_manifest(const std::vector<std::string>& commands);

}  // namespace korvo
