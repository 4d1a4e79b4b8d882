// Derives the access table from the capabilities and permission manifests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "shell/core/access.hpp"

namespace korvo {

using ManifestMap = std::map<std::string, shell::PermissionManifest, std::less<>>;

// Capabilities in configuration order. Throws std::runtime_error when a
// permission names a manifest, set or permission that does not exist.
shell::AccessTable derive_access_table(const std::vector<shell::Capability>& capabilities,
                                       const ManifestMap& manifests);

// The command key of command `command` of manifest `manifest_key`: the name
// alone for the program's own manifest, otherwise "plugin:<key without
// core:>|<command>".
std::string command_key(std::string_view manifest_key, std::string_view command);

}  // namespace korvo
