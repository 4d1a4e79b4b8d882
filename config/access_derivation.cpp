/*
 * Turns the capability list and the permission manifests into the access table. Each permission
 * identifier of a capability is split into a manifest key and a name, then expanded through
 * default sets into concrete permissions. Each allowed or denied command of those permissions
 * becomes entries under its command key, one per page context, carrying the capability's sorted
 * window labels, its webviews and an optional scope id. Permissions without commands add their
 * scope, and any entry scope, to the manifest-wide scopes instead. Scope ids are numbered from 1
 * across the whole derivation, and command_scopes maps each id to its entry's scope.
 */
#include "config/access_derivation.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>

#include "config/acl_data.hpp"

namespace korvo {

namespace {

// permission points into the ManifestMap and is used only while the derivation runs.
struct Resolved {
  std::string manifest;
  std::string name;
  const shell::Permission* permission;
};

// "a:b:c" names permission or set "c" of manifest "a:b"; a bare name is one
// of the program's own permissions.
std::pair<std::string, std::string> split_identifier(std::string_view identifier) {
  // The last colon splits the identifier: "core:window:allow-x" gives manifest "core:window" and
  // name "allow-x", while a bare "allow-ping" goes to the program's own manifest.
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) {
    return {std::string(APP_MANIFEST_KEY), std::string(identifier)};
  }
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

// Sets hold permissions of their own manifest; only manifest "core" lists
// other manifests' sets, so two levels are all the data uses.
constexpr int kMaxSetDepth = 4;

// Appends concrete permissions to out without removing duplicates. Each member of a default set is
// expanded in turn: a member without a colon belongs to the same manifest, and any other member is
// split. A depth above kMaxSetDepth throws.
void expand(const ManifestMap& manifests, const std::string& key, const std::string& name,
            std::vector<Resolved>& out, int depth) {
  std::string full = key + ":" + name;
  if (depth > kMaxSetDepth) throw std::runtime_error("permission sets nest too deeply at " + full);
  auto manifest = manifests.find(key);
  if (manifest == manifests.end()) {
    throw std::runtime_error("permission " + full + ": no manifest " + key);
  }
  if (name == "default") {
    if (!manifest->second.default_set) {
      throw std::runtime_error("permission " + full + ": manifest " + key + " has no default set");
    }
    for (const auto& member : *manifest->second.default_set) {
      if (member.find(':') == std::string::npos) {
        expand(manifests, key, member, out, depth + 1);
      } else {
        auto [member_key, member_name] = split_identifier(member);
        expand(manifests, member_key, member_name, out, depth + 1);
      }
    }
    return;
  }
  auto permission = manifest->second.permissions.find(name);
  if (permission == manifest->second.permissions.end()) {
    throw std::runtime_error("permission " + full + " does not exist");
  }
  out.push_back({key, name, &permission->second});
}

// Appends both lists, keeping their order and any duplicates.
void merge_scope(shell::Scope& into, const shell::Scope& from) {
  into.allow.insert(into.allow.end(), from.allow.begin(), from.allow.end());
  into.deny.insert(into.deny.end(), from.deny.begin(), from.deny.end());
}

}  // namespace

// ("core:window", "close") gives "plugin:window|close", ("deep-link", "open") gives
// "plugin:deep-link|open", and the program's own manifest gives just "close".
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == APP_MANIFEST_KEY) return std::string(command);
  if (manifest_key.starts_with("core:")) manifest_key.remove_prefix(5);
  return "plugin:" + std::string(manifest_key) + "|" + std::string(command);
}

shell::AccessTable derive_access_table(const std::vector<shell::Capability>& capabilities,
                                       const ManifestMap& manifests) {
  shell::AccessTable table;
  table.has_app_manifest = manifests.contains(APP_MANIFEST_KEY);
  std::uint64_t next_scope_id = 1;
  // A manifest-wide scope is added once, however many capabilities name it.
  std::set<std::pair<std::string, std::string>> global_done;

  for (const auto& capability : capabilities) {
    std::vector<std::string> windows = capability.windows;
    std::sort(windows.begin(), windows.end());
    std::vector<shell::PageContext> contexts;
    // One local context if the capability allows the local page, plus one per remote pattern. A
    // capability with neither adds no command entries, because add returns early, but it still
    // merges global scopes.
    if (capability.local) contexts.push_back({true, {}});
    for (const auto& pattern : capability.remote_urls.value_or(std::vector<std::string>{})) {
      contexts.push_back({false, pattern});
    }

    // Within one capability a key gets its entries once per scope.
    std::set<std::pair<std::string, std::optional<std::uint64_t>>> allowed_done, denied_done;
    auto add = [&](auto& map, auto& done, const std::string& key,
                   std::optional<std::uint64_t> scope_id) {
      if (contexts.empty() || !done.insert({key, scope_id}).second) return;
      auto& entries = map[key];
      for (const auto& context : contexts) {
        entries.push_back({scope_id, windows, capability.webviews, context});
      }
    };

    for (const auto& entry : capability.permissions) {
      std::vector<Resolved> resolved;
      auto [key, name] = split_identifier(entry.identifier);
      expand(manifests, key, name, resolved, 0);

      // The id is allocated on the first command of this entry that has a scope and is shared by
      // all its commands. It is allocated even when add then skips a key that is already done.
      std::optional<std::uint64_t> scope_id;
      auto entry_scope = [&]() -> std::optional<std::uint64_t> {
        if (!entry.scope) return std::nullopt;
        if (!scope_id) {
          scope_id = next_scope_id++;
          table.command_scopes[*scope_id] = *entry.scope;
        }
        return scope_id;
      };

      for (const auto& permission : resolved) {
        const auto& p = *permission.permission;
        if (p.commands_allowed.empty() && p.commands_denied.empty()) {
          // global_done spans every capability, so a permission's own scope is merged once in
          // total. The entry's scope on the next line is merged every time it occurs.
          if (p.scope && global_done.insert({permission.manifest, permission.name}).second) {
            merge_scope(table.global_scopes[permission.manifest], *p.scope);
          }
          if (entry.scope) merge_scope(table.global_scopes[permission.manifest], *entry.scope);
          continue;
        }
        // The key uses the manifest of the resolved permission, which may differ from the entry's
        // own manifest when a default set lists other manifests.
        for (const auto& command : p.commands_allowed) {
          add(table.allowed, allowed_done, command_key(permission.manifest, command),
              entry_scope());
        }
        for (const auto& command : p.commands_denied) {
          add(table.denied, denied_done, command_key(permission.manifest, command), entry_scope());
        }
      }
    }
  }
  return table;
}

}  // namespace korvo
