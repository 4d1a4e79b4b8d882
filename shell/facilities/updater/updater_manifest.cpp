/*
 * Parses latest.json under MANIFEST_JSON_LIMITS into an UpdateManifest. The version and the
 * optional fields are checked up front, while "platforms" is kept as raw JSON. update_for_platform
 * then validates only the requested platform's entry and copies the shared fields into an Update.
 */
#include "shell/facilities/updater/updater_manifest.hpp"

#include "shell/core/json.hpp"
#include "shell/facilities/updater/updater_version.hpp"

namespace shell {
namespace {

// A missing key and a null value both give an empty optional; any other value that is not a string
// is an error naming the key.
std::expected<std::optional<std::string>, std::string> optional_string(const nlohmann::json& object,
                                                                       const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected("\"" + std::string(key) + "\" is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view text) {
  auto read = read_json(text, MANIFEST_JSON_LIMITS);
  if (!read) return std::unexpected(std::move(read.error()));
  nlohmann::json& doc = *read;
  if (!doc.is_object()) return std::unexpected(std::string("the manifest is not a JSON object"));

  UpdateManifest manifest;
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) {
    return std::unexpected(std::string("\"version\" is missing or not a string"));
  }
  manifest.version = version->get<std::string>();
  // The version must also be valid semver; the text is kept exactly as written, alongside its
  // parsed form.
  auto parsed = parse_semver(manifest.version);
  if (!parsed) return std::unexpected("\"version\": " + parsed.error());
  manifest.semver = std::move(*parsed);

  auto notes = optional_string(doc, "notes");
  if (!notes) return std::unexpected(notes.error());
  // Absent or null notes become an empty string, whereas pub_date keeps its absence.
  manifest.notes = notes->value_or("");
  auto pub_date = optional_string(doc, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  manifest.pub_date = std::move(*pub_date);

  const auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return std::unexpected(std::string("\"platforms\" is missing or not an object"));
  }
  // The platforms object is moved out of the parsed document rather than copied.
  manifest.platforms = std::move(*platforms);
  return manifest;
}

std::expected<Update, std::string> update_for_platform(const UpdateManifest& manifest,
                                                       std::string_view platform) {
  const std::string key(platform);
  const auto entry = manifest.platforms.find(key);
  if (entry == manifest.platforms.end()) {
    return std::unexpected("the update manifest has no entry for platform \"" + key + "\"");
  }
  // A non-object entry, a missing key and a non-string value all give the same message, for
  // example "platforms.linux-x86_64.url is missing or not a string".
  const auto field = [&](const char* name) -> std::expected<std::string, std::string> {
    if (entry->is_object()) {
      const auto it = entry->find(name);
      if (it != entry->end() && it->is_string()) return it->get<std::string>();
    }
    return std::unexpected("malformed update manifest: platforms." + key + "." + name +
                           " is missing or not a string");
  };
  auto url = field("url");
  if (!url) return std::unexpected(url.error());
  auto signature = field("signature");
  if (!signature) return std::unexpected(signature.error());

  Update update;
  update.version = manifest.version;
  update.semver = manifest.semver;
  update.notes = manifest.notes;
  update.pub_date = manifest.pub_date;
  update.platform = key;
  update.url = std::move(*url);
  update.signature = std::move(*signature);
  return update;
}

}  // namespace shell
