/*
 * Validates the JSON of capability files and permission manifests and converts it into shell
 * types. Small helpers check shapes and name grammars; each failure goes through fail, which
 * throws std::runtime_error with a location text. That text grows as parsing descends, e.g.
 * "capability main permission". parse_capability reads one capability, parse_capability_ref
 * accepts a bare identifier or a full capability, and parse_manifest reads a manifest's default
 * set and permissions. app_manifest builds an allow and a deny permission for each command of the
 * program. The functions share no state.
 */
#include "config/acl_data.hpp"

#include <algorithm>
#include <initializer_list>
#include <stdexcept>

#include "url/url.hpp"

namespace korvo {

namespace {

using nlohmann::json;

// The message has the form "<where>: <what>".
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::runtime_error(where + ": " + what);
}

// Rejects a value that is not an object and any key outside the list. It does not require keys to
// be present; member does that.
void only_keys(const json& object, std::initializer_list<std::string_view> keys,
               const std::string& where) {
  if (!object.is_object()) fail(where, "expected an object");
  for (const auto& [key, value] : object.items()) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) fail(where, "unknown key " + key);
  }
}

// The returned reference points into object.
const json& member(const json& object, const char* key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) fail(where, std::string("missing key ") + key);
  return *found;
}

std::string text(const json& value, const std::string& where) {
  if (!value.is_string()) fail(where, "expected a string");
  return value.get<std::string>();
}

// Every element must be a string; an empty array gives an empty vector.
std::vector<std::string> texts(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "expected an array of strings");
  std::vector<std::string> out;
  for (const auto& item : value) out.push_back(text(item, where));
  return out;
}

// Lowercase letters, digits, "-" and "_" only; uppercase is rejected.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), name_char);
}

// Names separated by ":", at most `max_parts` of them.
bool valid_path(std::string_view identifier, std::size_t max_parts) {
  // Each part is checked before it is counted. With max_parts 3, "core:window:allow-x" passes,
  // while "a:b:c:d" fails on its fourth part. "a::b" and "a:" fail on an empty name.
  std::size_t parts = 0;
  for (;;) {
    auto colon = identifier.find(':');
    if (!valid_name(identifier.substr(0, colon))) return false;
    if (++parts > max_parts) return false;
    if (colon == std::string_view::npos) return true;
    identifier.remove_prefix(colon + 1);
  }
}

// Unlike names, commands may contain uppercase letters, so "getUser" passes but "get.user" does
// not.
bool valid_command(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return name_char(c) || (c >= 'A' && c <= 'Z');
  });
}

// Window and webview labels are letters, digits and "-/:_"; "*" is the wildcard.
bool valid_label_glob(std::string_view glob) {
  // Where "*" appears is not checked, so "*" and "main-*" both pass.
  return !glob.empty() && std::all_of(glob.begin(), glob.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_' || c == '*';
  });
}

std::vector<std::string> label_globs(const json& value, const std::string& where) {
  auto globs = texts(value, where);
  for (const auto& glob : globs) {
    if (!valid_label_glob(glob)) fail(where, "invalid label pattern \"" + glob + "\"");
  }
  return globs;
}

// The items are kept as raw JSON objects; their contents are not checked.
std::vector<json> scope_values(const json& value, const std::string& where) {
  if (!value.is_array()) fail(where, "expected an array of scope objects");
  std::vector<json> out;
  for (const auto& item : value) {
    if (!item.is_object()) fail(where, "expected an array of scope objects");
    out.push_back(item);
  }
  return out;
}

// A missing allow or deny list stays empty. Other keys are not checked here, so each caller runs
// only_keys first.
shell::Scope parse_scope(const json& object, const std::string& where) {
  shell::Scope scope;
  if (auto allow = object.find("allow"); allow != object.end()) {
    scope.allow = scope_values(*allow, where + " allow");
  }
  if (auto deny = object.find("deny"); deny != object.end()) {
    scope.deny = scope_values(*deny, where + " deny");
  }
  return scope;
}

// At most three names: a bare permission, "manifest:name", or a two-part manifest key with a name.
std::string permission_identifier(const json& value, const std::string& where) {
  auto identifier = text(value, where);
  if (!valid_path(identifier, 3))
    fail(where, "invalid permission identifier \"" + identifier + "\"");
  return identifier;
}

// The string form carries no scope. The object form always carries one, even with neither allow
// nor deny, and derivation then treats the entry as scoped.
shell::CapabilityPermission parse_capability_permission(const json& value,
                                                        const std::string& where) {
  if (value.is_string()) return {permission_identifier(value, where), std::nullopt};
  only_keys(value, {"identifier", "allow", "deny"}, where);
  auto identifier = permission_identifier(member(value, "identifier", where), where);
  return {identifier, parse_scope(value, where + " " + identifier)};
}

}  // namespace

// Only "identifier" and "permissions" are required. The identifier is checked before where is
// extended, so later errors name the capability.
shell::Capability parse_capability(const json& value) {
  std::string where = "capability";
  only_keys(value,
            {"identifier", "description", "windows", "webviews", "local", "remote", "permissions"},
            where);
  shell::Capability capability;
  capability.identifier = text(member(value, "identifier", where), where + " identifier");
  if (!valid_name(capability.identifier)) {
    fail(where, "invalid identifier \"" + capability.identifier + "\"");
  }
  where += " " + capability.identifier;
  if (auto description = value.find("description"); description != value.end()) {
    capability.description = text(*description, where + " description");
  }
  if (auto windows = value.find("windows"); windows != value.end()) {
    capability.windows = label_globs(*windows, where + " windows");
  }
  if (auto webviews = value.find("webviews"); webviews != value.end()) {
    capability.webviews = label_globs(*webviews, where + " webviews");
  }
  if (auto local = value.find("local"); local != value.end()) {
    if (!local->is_boolean()) fail(where + " local", "expected a boolean");
    capability.local = local->get<bool>();
  }
  if (auto remote = value.find("remote"); remote != value.end()) {
    only_keys(*remote, {"urls"}, where + " remote");
    auto patterns = texts(member(*remote, "urls", where + " remote"), where + " remote urls");
    for (const auto& pattern : patterns) {
      // Each pattern must parse as a URL with a non-empty host. The pattern strings are stored as
      // written, not their parsed form.
      auto parsed = url::parse(pattern);
      if (!parsed) fail(where, "remote URL pattern \"" + pattern + "\": " + parsed.error());
      if (!parsed->host || parsed->host->empty()) {
        fail(where, "remote URL pattern \"" + pattern + "\" names no host");
      }
    }
    capability.remote_urls = std::move(patterns);
  }
  // An empty permissions array is accepted.
  const auto& permissions = member(value, "permissions", where);
  if (!permissions.is_array()) fail(where + " permissions", "expected an array");
  for (const auto& entry : permissions) {
    capability.permissions.push_back(parse_capability_permission(entry, where + " permission"));
  }
  return capability;
}

// A string refers to a capability defined in its own file; an object is a full capability. Its
// identifier is copied before the capability is moved into the result.
shell::CapabilityRef parse_capability_ref(const json& value) {
  if (value.is_string()) {
    auto identifier = value.get<std::string>();
    if (!valid_name(identifier)) {
      fail("capability list", "invalid identifier \"" + identifier + "\"");
    }
    return {identifier, std::nullopt};
  }
  auto capability = parse_capability(value);
  auto identifier = capability.identifier;
  return {identifier, std::move(capability)};
}

// The key may have at most two names, e.g. "core:window". Default set members are checked like
// capability permission identifiers.
std::pair<std::string, shell::PermissionManifest> parse_manifest(const json& value) {
  std::string where = "permission manifest";
  only_keys(value, {"key", "default", "permissions"}, where);
  auto key = text(member(value, "key", where), where + " key");
  if (!valid_path(key, 2)) fail(where, "invalid key \"" + key + "\"");
  where += " " + key;

  shell::PermissionManifest manifest;
  if (auto set = value.find("default"); set != value.end()) {
    std::vector<std::string> members;
    if (!set->is_array()) fail(where + " default", "expected an array of strings");
    for (const auto& item : *set)
      members.push_back(permission_identifier(item, where + " default"));
    manifest.default_set = std::move(members);
  }
  const auto& permissions = member(value, "permissions", where);
  if (!permissions.is_object()) fail(where + " permissions", "expected an object");
  for (const auto& [name, body] : permissions.items()) {
    std::string at = where + " permission " + name;
    // "default" is reserved because derivation reads it as the manifest's default set.
    if (!valid_name(name) || name == "default") fail(at, "invalid permission name");
    only_keys(body, {"allow", "deny", "scope"}, at);
    shell::Permission permission;
    if (auto allow = body.find("allow"); allow != body.end()) {
      permission.commands_allowed = texts(*allow, at + " allow");
    }
    if (auto deny = body.find("deny"); deny != body.end()) {
      permission.commands_denied = texts(*deny, at + " deny");
    }
    // Both command lists are read before any name is checked.
    for (const auto* list : {&permission.commands_allowed, &permission.commands_denied}) {
      for (const auto& command : *list) {
        if (!valid_command(command)) fail(at, "invalid command name \"" + command + "\"");
      }
    }
    // Commands are read first, so this check can reject a scope on a permission that has commands.
    if (auto scope = body.find("scope"); scope != body.end()) {
      only_keys(*scope, {"allow", "deny"}, at + " scope");
      // A scope is either a manifest-wide one (no commands) or carried by
      // a capability's permission entry; a third form would have no reader.
      if (!permission.commands_allowed.empty() || !permission.commands_denied.empty()) {
        fail(at, "a scope on a permission with commands is not supported");
      }
      permission.scope = parse_scope(*scope, at + " scope");
    }
    manifest.permissions.emplace(name, std::move(permission));
  }
  return {key, std::move(manifest)};
}

// The command "get_user" gives "allow-get-user" and "deny-get-user". A repeated command throws,
// and so do two commands that differ only by "_" versus "-", such as "a_b" and "a-b", because
// their names collide.
shell::PermissionManifest app_manifest(const std::vector<std::string>& commands) {
  shell::PermissionManifest manifest;
  for (const auto& command : commands) {
    if (!valid_command(command)) {
      fail(std::string(APP_MANIFEST_KEY), "invalid command name \"" + command + "\"");
    }
    std::string dashed = command;
    std::replace(dashed.begin(), dashed.end(), '_', '-');
    shell::Permission allow;
    allow.commands_allowed = {command};
    shell::Permission deny;
    deny.commands_denied = {command};
    // If the allow name is taken, the deny name is not tried.
    if (!manifest.permissions.emplace("allow-" + dashed, std::move(allow)).second ||
        !manifest.permissions.emplace("deny-" + dashed, std::move(deny)).second) {
      fail(std::string(APP_MANIFEST_KEY), "command \"" + command + "\" listed twice");
    }
  }
  return manifest;
}

}  // namespace korvo
