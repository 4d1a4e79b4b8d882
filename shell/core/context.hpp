// What the window shell takes from the program when the application is
// built: identity, facility settings, icons, access control, page assets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/access.hpp"

namespace shell {

struct RgbaIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;  // pre-release, empty when none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageMeta {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppSettings {
  std::string product_name;
  std::string executable_name;
  std::string app_version;
  std::string bundle_identifier;
  std::vector<std::string> declared_windows;
  bool global_page_api = false;
  std::optional<std::string> content_security_policy;
  std::vector<CapabilityRef> capability_list;
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  std::unordered_map<std::string, nlohmann::json> plugin_settings;
};

// Brotli-compressed files by path ("/index.html").
struct PageAssets {
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> files;
};

struct AccessControl {
  std::map<std::string, PermissionManifest, std::less<>> manifests;
  AccessTable table;
};

struct AppContext {
  AppSettings settings;
  PackageMeta package;
  std::optional<RgbaIcon> app_icon;
  RgbaIcon default_window_icon;
  std::optional<RgbaIcon> tray_icon;
  AccessControl access;
  PageAssets assets;
  std::vector<std::string> page_api_scripts;
  // The channel's own end, with the placeholders "__KORVO_INVOKE_KEY__" and
  // "__KORVO_MESSAGE_LIMIT__".
  std::string channel_script;
};

}  // namespace shell
