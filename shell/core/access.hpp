// Capabilities, permission manifests and the resolved access table that
// decides which window and page may call which command.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "url/url.hpp"

namespace shell {

// The calling page, or the kind of page an entry covers. For an entry, `url`
// is a URL pattern; for a calling page, its current URL and `origin`, its
// document's origin as the engine serialises it.
// A remote page fits a remote entry only while that origin is the tuple
// origin of its URL: an opaque one ("null"), as a sandboxed document has, is
// another origin.
struct PageContext {
  bool local = false;
  std::string url;
  std::string origin;
};

// The longest document URL that is taken for its origin's page. A page can
// make its URL as long as it likes; a longer one is another origin's, and
// is not parsed at all.
inline constexpr std::size_t kMaxPageUrlBytes = 64 * 1024;

// The page's URL, when it is a document of its URL's own tuple origin.
std::optional<url::Url> page_of_own_origin(const PageContext& page);

struct Scope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct CapabilityPermission {
  std::string identifier;
  std::optional<Scope> scope;
};

struct Capability {
  std::string identifier;
  std::string description;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<CapabilityPermission> permissions;
  std::optional<std::vector<std::string>> remote_urls;
  bool local = false;
};

// An entry of the configuration's capability list: a bare identifier
// (defined in a file of its own) or a capability written in full.
struct CapabilityRef {
  std::string identifier;
  std::optional<Capability> inline_capability;
};

struct Permission {
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<Scope> scope;
};

struct PermissionManifest {
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
};

struct AccessEntry {
  std::optional<std::uint64_t> scope_id;
  std::vector<std::string> windows;   // globs, sorted
  std::vector<std::string> webviews;  // globs
  PageContext context;
};

struct AccessTable {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<std::uint64_t, Scope> command_scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  bool has_app_manifest = false;
};

// "*" matches any run of characters, every other character itself.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether the entry is for this kind of page and, for a remote one, its URL
// pattern covers `own_url`, the page's URL as page_of_own_origin gives it.
bool entry_covers_page(const AccessEntry& entry, const PageContext& page,
                       const std::optional<url::Url>& own_url);

// A remote URL pattern (scheme and host, optionally more) against a page URL.
bool url_pattern_matches(std::string_view pattern, std::string_view page_url);

// The access check of one command message: the scope ids of the matching
// entries, or "Command {key} not allowed by ACL".
std::expected<std::vector<std::uint64_t>, std::string> check_access(const AccessTable& table,
                                                                    std::string_view key,
                                                                    std::string_view window,
                                                                    std::string_view webview,
                                                                    const PageContext& page);

// The URL scopes of the opener's open_url: a deny glob of the given command
// scopes or of the manifest's global scope refuses, then an allow glob
// admits. The caller words the refusal ("Not allowed to open url {}").
bool url_scope_allows(const AccessTable& table, const std::vector<std::uint64_t>& scope_ids,
                      std::string_view manifest_key, std::string_view url);

}  // namespace shell
