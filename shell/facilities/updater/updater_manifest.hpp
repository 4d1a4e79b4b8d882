// The update manifest (latest.json) and the update it offers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/context.hpp"
#include "shell/core/json.hpp"

namespace shell {

// A manifest is a few small objects; the depth leaves room for fields added
// later, and bounds every copy or walk of what is kept.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr JsonLimits MANIFEST_JSON_LIMITS{MAX_MANIFEST_BYTES, 16};

struct Update {
  std::string version;  // as the manifest writes it
  SemVer semver;
  std::string notes;
  std::optional<std::string> pub_date;
  std::string platform;
  std::string url;
  std::string signature;  // the whole .minisig file, Base64-encoded
};

struct UpdateManifest {
  std::string version;
  SemVer semver;
  std::string notes;
  std::optional<std::string> pub_date;
  nlohmann::json platforms;  // an object; entries are read only for the platform asked for
};

// {"version", "notes", "pub_date", "platforms": {"<os>-<arch>": {"url", "signature"}}}.
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text);

std::expected<Update, std::string> update_for_platform(const UpdateManifest& manifest,
                                                       std::string_view platform);

}  // namespace shell
