/*
 * Builds the program's AppContext from the configuration compiled into the binary. Deployment
 * placeholders are substituted across the whole JSON before any reader runs, so the readers see
 * real values. Settings and package data come from that JSON. The built-in manifests and the
 * program's own command manifest are parsed, and the capability list is resolved against the
 * capability files. The access table is then derived from both. The manifests move into the
 * context only after derivation has used them. Finally, the window icon and page scripts are
 * attached.
 */
#include "config/app_context.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <stdexcept>

#include "config/access_derivation.hpp"
#include "config/acl_data.hpp"
#include "config/deployment.hpp"
#include "config/local_page.hpp"
#include "generated/config_data.hpp"
#include "shell/scripts/page_scripts.hpp"

namespace korvo {

namespace {

using nlohmann::json;

constexpr std::uint32_t kWindowIconSize = 32;

// A JSON syntax error is rethrown as std::runtime_error prefixed with the file name.
json parse_file(std::string_view name, std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::parse_error& error) {
    throw std::runtime_error(std::string(name) + ": " + error.what());
  }
}

// The configuration names deployment values by placeholder strings, so that
// one configuration serves both executables.
void substitute_deployment(json& value) {
  // Walks the JSON recursively. A string equal to a placeholder is replaced by its deployment
  // value, and any other string starting with "${deployment." throws. A placeholder inside longer
  // text is left alone. Only values are visited, never object keys.
  static const std::map<std::string_view, std::string_view (*)()> placeholders = {
      {"${deployment.web_origin}", &deployment::web_origin},
      {"${deployment.bundle_identifier}", &deployment::bundle_identifier},
      {"${deployment.update_endpoint}", &deployment::update_endpoint},
      {"${deployment.update_public_key}", &deployment::update_public_key},
  };
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto found = placeholders.find(text); found != placeholders.end()) {
      value = std::string(found->second());
    } else if (text.starts_with("${deployment.")) {
      throw std::runtime_error("configuration: unknown placeholder " + text);
    }
  } else if (value.is_structured()) {
    for (auto& item : value) substitute_deployment(item);
  }
}

// Empty text is not digits.
bool is_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Dot-separated identifiers of letters, digits and "-"; numeric ones of
// the pre-release part without leading zeros.
bool valid_identifiers(std::string_view text, bool numeric_rule) {
  // An empty part, as in "1..2" or a trailing dot, fails. Under the numeric rule "01" is rejected,
  // but "0" and "0a" pass.
  for (;;) {
    auto dot = text.find('.');
    auto part = text.substr(0, dot);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

// Build metadata after the first "+" is checked and dropped. The remainder splits at its first "-"
// into core and pre-release. For "1.2.3-rc.1+build.5" this gives pre "rc.1" and the fields 1, 2
// and 3.
shell::SemVer parse_semver(std::string_view text) {
  auto bad = [&] {
    return std::runtime_error("configuration: version \"" + std::string(text) +
                              "\" is not a semantic version");
  };
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(rest.substr(plus + 1), false)) throw bad();
    rest = rest.substr(0, plus);
  }
  shell::SemVer version;
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(version.pre, true)) throw bad();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    auto dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) throw bad();
    auto part = rest.substr(0, dot);
    // Leading zeros such as "01" are rejected. from_chars also rejects a value too large for 64
    // bits.
    if (!is_digits(part) || (part.size() > 1 && part[0] == '0')) throw bad();
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *fields[i]);
    if (error != std::errc() || end != part.data() + part.size()) throw bad();
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  }
  return version;
}

shell::AppSettings read_settings(const json& config) {
  shell::AppSettings settings;
  // A missing key or a wrong type makes .at or get throw a JSON exception, not std::runtime_error.
  settings.product_name = config.at("productName").get<std::string>();
  settings.executable_name = config.at("executableName").get<std::string>();
  settings.app_version = config.at("version").get<std::string>();
  settings.bundle_identifier = config.at("identifier").get<std::string>();

  for (const auto& entry : config.at("capabilities")) {
    settings.capability_list.push_back(parse_capability_ref(entry));
  }
  settings.declared_windows = config.at("windows").get<std::vector<std::string>>();
  settings.global_page_api = config.at("globalPageApi").get<bool>();
  if (const auto& policy = config.at("contentSecurityPolicy"); !policy.is_null()) {
    settings.content_security_policy = policy.get<std::string>();
  }

  settings.frontend_dir = config.at("frontendDir").get<std::string>();
  settings.bundle_icons = config.at("bundleIcons").get<std::vector<std::string>>();

  const auto& plugins = config.at("plugins");
  // Both plugin entries must be present, or at() throws. The size check then catches any extra
  // entry.
  for (const char* name : {"deep-link", "updater"}) {
    settings.plugin_settings.emplace(name, plugins.at(name));
  }
  if (plugins.size() != settings.plugin_settings.size()) {
    throw std::runtime_error("configuration: plugins holds an entry without a reader");
  }
  return settings;
}

shell::PackageMeta read_package(const json& config) {
  const auto& package = config.at("package");
  shell::PackageMeta meta;
  meta.name = package.at("name").get<std::string>();
  meta.version = parse_semver(config.at("version").get<std::string>());
  meta.authors = package.at("authors").get<std::string>();
  meta.description = package.at("description").get<std::string>();
  meta.package_name = package.at("packageName").get<std::string>();
  return meta;
}

// The map key is the key inside each file, not the file name. A duplicate key, or a file claiming
// the program's own key, throws. The program's manifest is added last, from its command list.
ManifestMap read_manifests() {
  const std::pair<std::string_view, std::string_view> files[] = {
      {"permissions/core.json", data::manifest_core()},
      {"permissions/core-app.json", data::manifest_core_app()},
      {"permissions/core-event.json", data::manifest_core_event()},
      {"permissions/core-image.json", data::manifest_core_image()},
      {"permissions/core-menu.json", data::manifest_core_menu()},
      {"permissions/core-path.json", data::manifest_core_path()},
      {"permissions/core-resources.json", data::manifest_core_resources()},
      {"permissions/core-tray.json", data::manifest_core_tray()},
      {"permissions/core-webview.json", data::manifest_core_webview()},
      {"permissions/core-window.json", data::manifest_core_window()},
      {"permissions/deep-link.json", data::manifest_deep_link()},
      {"permissions/notification.json", data::manifest_notification()},
      {"permissions/opener.json", data::manifest_opener()},
      {"permissions/updater.json", data::manifest_updater()},
      {"permissions/window-state.json", data::manifest_window_state()},
  };
  ManifestMap manifests;
  for (const auto& [name, text] : files) {
    auto [key, manifest] = parse_manifest(parse_file(name, text));
    if (key == APP_MANIFEST_KEY || !manifests.emplace(key, std::move(manifest)).second) {
      throw std::runtime_error(std::string(name) + ": manifest key " + key + " is taken");
    }
  }
  auto commands = parse_file("permissions/app-commands.json", data::app_commands())
                      .at("commands")
                      .get<std::vector<std::string>>();
  manifests.emplace(std::string(APP_MANIFEST_KEY), app_manifest(commands));
  return manifests;
}

// The capability list with the capabilities named by identifier alone
// taken from their own files.
std::vector<shell::Capability> resolve_capabilities(const std::vector<shell::CapabilityRef>& list) {
  // Capability files are indexed by the identifier written inside them.
  std::map<std::string, shell::Capability, std::less<>> files;
  for (const auto& [name, text] : {std::pair{"capabilities/main.json", data::capability_main()}}) {
    auto capability = parse_capability(parse_file(name, text));
    auto identifier = capability.identifier;
    files.emplace(identifier, std::move(capability));
  }
  std::vector<shell::Capability> capabilities;
  std::set<std::string, std::less<>> seen;
  // A repeated identifier throws, even when one occurrence is inline and the other is a reference.
  // Inline capabilities are used as given, and list order is kept.
  for (const auto& ref : list) {
    if (!seen.insert(ref.identifier).second) {
      throw std::runtime_error("configuration: capability " + ref.identifier + " listed twice");
    }
    if (ref.inline_capability) {
      capabilities.push_back(*ref.inline_capability);
      continue;
    }
    auto found = files.find(ref.identifier);
    if (found == files.end()) {
      throw std::runtime_error("configuration: capability " + ref.identifier + " is not defined");
    }
    capabilities.push_back(found->second);
  }
  return capabilities;
}

shell::RgbaIcon window_icon() {
  auto pixels = data::window_icon_rgba();
  // 32 × 32 pixels × 4 bytes of RGBA is 4096 bytes.
  if (pixels.size() != kWindowIconSize * kWindowIconSize * 4) {
    throw std::runtime_error("icons/32x32.rgba: expected 4096 bytes");
  }
  return {kWindowIconSize, kWindowIconSize,
          std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

}  // namespace

// A single "/index.html" entry holding the fallback page's brotli-compressed bytes, copied as they
// are without decompression.
shell::PageAssets embedded_page_assets() {
  auto page = deployment::fallback_page_brotli();
  shell::PageAssets assets;
  assets.files.emplace("/index.html", std::vector<std::uint8_t>(page.begin(), page.end()));
  return assets;
}

shell::AppContext build_app_context(shell::PageAssets assets) {
  json config = parse_file("korvo.conf.json", data::app_config());
  substitute_deployment(config);

  shell::AppContext context;
  context.settings = read_settings(config);
  context.assets = std::move(assets);
  context.package = read_package(config);

  auto manifests = read_manifests();
  // Capabilities are passed in configuration order, which sets the order of entries and scope ids.
  context.access.table =
      derive_access_table(resolve_capabilities(context.settings.capability_list), manifests);
  context.access.manifests = std::move(manifests);

  context.default_window_icon = window_icon();
  context.page_api_scripts = shell::page_api_scripts();
  context.channel_script = shell::channel_script();
  return context;
}

}  // namespace korvo
