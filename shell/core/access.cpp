/*
 * Decides whether a page may call a command, and which URL scopes then apply. check_access
 * resolves the calling page to a parsed URL once, refuses if any fitting deny entry exists for the
 * key, and otherwise collects the scope ids of every fitting allow entry. url_scope_allows later
 * takes those ids plus the manifest's global scope and applies deny globs before allow globs. All
 * matching rests on glob_match, a "*" wildcard matcher that backtracks only to the last star.
 */
#include "shell/core/access.hpp"

#include "url/url.hpp"

namespace shell {

namespace {

// A pattern part that is absent or empty leaves that part of the page free.
bool part_matches(const std::optional<std::string>& want, const std::optional<std::string>& have) {
  // A present pattern against an absent page part is matched against "", so "*" still matches it
  // and "a" does not.
  if (!want || want->empty()) return true;
  return glob_match(*want, have.value_or(std::string()));
}

bool pattern_matches(const url::Url& want, const url::Url& have) {
  // Scheme, host and port are compared exactly; only path, query and fragment take globs.
  if (want.scheme != have.scheme || want.host != have.host || want.port != have.port) return false;
  std::string want_path = want.pathname();
  // A pattern path that is empty or "/" leaves any page path free.
  if (!want_path.empty() && want_path != "/" && !glob_match(want_path, have.pathname())) {
    return false;
  }
  return part_matches(want.query, have.query) && part_matches(want.fragment, have.fragment);
}

bool any_glob(const std::vector<std::string>& globs, std::string_view text) {
  for (const auto& glob : globs) {
    if (glob_match(glob, text)) return true;
  }
  return false;
}

bool any_url_glob(const std::vector<nlohmann::json>& values, std::string_view url) {
  for (const auto& value : values) {
    // Values that are not objects with a string "url" member are skipped rather than treated as
    // errors.
    if (!value.is_object()) continue;
    auto member = value.find("url");
    if (member == value.end() || !member->is_string()) continue;
    if (glob_match(member->get_ref<const std::string&>(), url)) return true;
  }
  return false;
}

}  // namespace

std::optional<url::Url> page_of_own_origin(const PageContext& page) {
  if (page.local || page.url.size() > kMaxPageUrlBytes) return std::nullopt;
  auto parsed = url::parse(page.url);
  if (!parsed) return std::nullopt;
  const url::Origin own = url::origin(*parsed);
  if (own.opaque || own.serialize() != page.origin) return std::nullopt;
  return std::move(*parsed);
}

// Example "a*c" against "abc": "a" matches, "*" sets star=2 and resume=1, "c" fails on "b", so p
// returns to 2 and t to 2, "c" matches and p ends at 3, the pattern's size.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  // Position after the last "*" seen and the text position it was tried at:
  // on a mismatch the star swallows one more character.
  std::size_t star = std::string_view::npos;
  std::size_t resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool entry_covers_page(const AccessEntry& entry, const PageContext& page,
                       const std::optional<url::Url>& own_url) {
  // A local entry covers every local page and no remote one; a remote entry also needs the page's
  // own URL.
  if (entry.context.local != page.local) return false;
  if (entry.context.local) return true;
  if (!own_url) return false;
  // The entry's pattern is parsed on each check; one that does not parse covers nothing.
  auto want = url::parse(entry.context.url);
  return want && pattern_matches(*want, *own_url);
}

bool url_pattern_matches(std::string_view pattern, std::string_view page_url) {
  auto want = url::parse(pattern);
  auto have = url::parse(page_url);
  return want && have && pattern_matches(*want, *have);
}

std::expected<std::vector<std::uint64_t>, std::string> check_access(const AccessTable& table,
                                                                    std::string_view key,
                                                                    std::string_view window,
                                                                    std::string_view webview,
                                                                    const PageContext& page) {
  auto refused = [&] {
    return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  };

  // Parsed once: a remote page whose URL does not parse, or whose document
  // is not of that URL's origin, fits no entry.
  const std::optional<url::Url> page_url = page_of_own_origin(page);
  // A page fits when the entry covers it and either its webview label or its window label matches
  // one of the entry's globs.
  auto fits = [&](const AccessEntry& entry) {
    return entry_covers_page(entry, page, page_url) &&
           (any_glob(entry.webviews, webview) || any_glob(entry.windows, window));
  };

  // Deny entries are tried first, so one fitting deny refuses the call even when allow entries
  // would fit.
  if (auto denied = table.denied.find(key); denied != table.denied.end()) {
    for (const auto& entry : denied->second) {
      if (fits(entry)) return refused();
    }
  }
  auto allowed = table.allowed.find(key);
  if (allowed == table.allowed.end()) return refused();

  // An allow entry without a scope id still grants the call, so success can be an empty vector.
  bool matched = false;
  std::vector<std::uint64_t> scope_ids;
  for (const auto& entry : allowed->second) {
    if (!fits(entry)) continue;
    matched = true;
    if (entry.scope_id) scope_ids.push_back(*entry.scope_id);
  }
  if (!matched) return refused();
  return scope_ids;
}

bool url_scope_allows(const AccessTable& table, const std::vector<std::uint64_t>& scope_ids,
                      std::string_view manifest_key, std::string_view url) {
  std::vector<const Scope*> scopes;
  for (auto id : scope_ids) {
    // Scope ids missing from command_scopes are skipped without error.
    if (auto found = table.command_scopes.find(id); found != table.command_scopes.end()) {
      scopes.push_back(&found->second);
    }
  }
  if (auto global = table.global_scopes.find(manifest_key); global != table.global_scopes.end()) {
    scopes.push_back(&global->second);
  }
  // Every deny is checked across all scopes before any allow, so a global deny overrides a command
  // scope's allow; with no scopes, or no allow match, the URL is refused.
  for (const auto* scope : scopes) {
    if (any_url_glob(scope->deny, url)) return false;
  }
  for (const auto* scope : scopes) {
    if (any_url_glob(scope->allow, url)) return true;
  }
  return false;
}

}  // namespace shell
