/*
 * Checks shell::check_access and the URL scope and pattern helpers against the access table
 * derived by the shared test context. The remote helper builds a remote PageContext whose origin
 * defaults to its URL's own serialized origin, and kLocal stands for a local page. allowed_keys
 * runs every reference key, plus a few that no entry grants, through check_access for one window
 * and collects the keys that pass. The tests compare those sets with unions of the groups, then
 * check refusal messages, scope ids and the glob and URL-pattern matchers directly. Tests that
 * alter the table first take a copy, so the shared table stays as derived.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "access_groups.hpp"
#include "config/deployment.hpp"
#include "context_fixture.hpp"
#include "url/url.hpp"

namespace {

using korvo::test::context;
using korvo::test::kGroupA;
using korvo::test::kGroupB;
using korvo::test::kGroupC;
using korvo::test::kGroupD;

const shell::AccessTable& table() { return context().access.table; }

// Appends rest verbatim to the deployment's web origin. web(".evil.example/desktop") therefore
// puts text right after the real host, which builds a lookalike host with the web origin's host as
// its prefix.
std::string web(std::string_view rest = "") {
  return std::string(korvo::deployment::web_origin()) + std::string(rest);
}

// A document as the engine reports it: by default of its URL's own origin.
shell::PageContext remote(std::string url, std::optional<std::string> origin = std::nullopt) {
  // The origin is derived only when none is passed. An explicit "", "null" or foreign origin is
  // kept exactly as given, and the origin-classification cases depend on that.
  if (!origin) {
    auto parsed = url::parse(url);
    // A URL that does not parse gets the origin "null", as in the "not a url" case below.
    origin = parsed ? url::origin(*parsed).serialize() : "null";
  }
  return {.local = false, .url = std::move(url), .origin = std::move(*origin)};
}
// A local page: by position, local is true and the URL is empty, and the origin keeps its default.
const shell::PageContext kLocal{true, {}};

// Every granted key and a few that nothing grants.
std::vector<std::string> all_keys() {
  // The trailing list holds keys that no entry grants: commands outside every group, plus
  // near-misses of a granted key that differ only in case ("Open_external") or by a trailing
  // space. Any case-folding, trimming or over-granting would show up as an extra key in the
  // allowed sets.
  auto keys =
      korvo::test::concat({kGroupA,
                           kGroupB,
                           kGroupC,
                           kGroupD,
                           {"local_runner_wake", "plugin:updater|check", "plugin:updater|download",
                            "plugin:updater|download_and_install", "plugin:updater|install",
                            "plugin:window|set_title", "plugin:opener|open_path",
                            "plugin:deep-link|register", "Open_external", "open_external "}});
  return keys;
}

// The window label is passed as both the window and the webview label, so these sets cannot
// separate the two. TheWindowLabelDecidesNotTheWebviewLabel covers that. A result that tests true
// means the call is allowed.
std::set<std::string> allowed_keys(std::string_view window, const shell::PageContext& page) {
  std::set<std::string> allowed;
  for (const auto& key : all_keys()) {
    if (shell::check_access(table(), key, window, window, page)) allowed.insert(key);
  }
  return allowed;
}

// Merges the groups into a set, so the comparison ignores order, and a key shared by two groups
// would count once.
std::set<std::string> keys_of(std::initializer_list<const std::vector<std::string>*> groups) {
  std::set<std::string> out;
  for (const auto* group : groups) out.insert(group->begin(), group->end());
  return out;
}

TEST(AccessRules, WhoMayCallWhat) {
  struct Case {
    std::string name;
    std::string window;
    shell::PageContext page;
    std::set<std::string> expected;
  };
  // The expected sets: the web app in main gets groups A, B and C; a child window gets only A and
  // C; a local page in main gets all four groups.
  const auto abc = keys_of({&kGroupA, &kGroupB, &kGroupC});
  const auto ac = keys_of({&kGroupA, &kGroupC});
  const auto all = keys_of({&kGroupA, &kGroupB, &kGroupC, &kGroupD});
  // "child-0f3a9c" still matches the child-* window pattern. "settings" matches no window, and the
  // dev server, the other host and the lookalike host are not the web origin, so each of those
  // gets nothing.
  const Case cases[] = {
      {"web app in main", "main", remote(web("/desktop")), abc},
      {"web app in a child", "child-abc", remote(web("/desktop")), ac},
      {"web app in a child with a hex suffix", "child-0f3a9c", remote(web("/tasks/1")), ac},
      {"local page in main", "main", kLocal, all},
      {"local page in a child", "child-abc", kLocal, ac},
      {"web app in an unknown window", "settings", remote(web("/desktop")), {}},
      {"dev server in main", "main", remote("http://localhost:3000/desktop"), {}},
      {"dev server in a child", "child-abc", remote("http://localhost:3000/desktop"), {}},
      {"other host in main", "main", remote("https://elsewhere.example/desktop"), {}},
      {"web-app host as a prefix", "main", remote(web(".evil.example/desktop")), {}},
      {"unparsable page URL", "main", remote("not a url"), {}},
  };
  // These sizes follow from the group sizes 25, 10, 4 and 92: 25+10+4 = 39, 25+4 = 29 and
  // 25+10+4+92 = 131. The sums hold only if no key appears in two groups.
  EXPECT_EQ(abc.size(), 39u);
  EXPECT_EQ(ac.size(), 29u);
  EXPECT_EQ(all.size(), 131u);
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_keys(c.window, c.page), c.expected) << c.name;
  }
}

// Only the page's origin matters here: the bare origin, an empty path, queries, fragments and deep
// paths all get the same 39 keys in main.
TEST(AccessRules, AnyPathQueryOrFragmentOfTheWebAppPasses) {
  const auto abc = keys_of({&kGroupA, &kGroupB, &kGroupC});
  for (const auto& url :
       {web(), web("/"), web("/desktop"), web("/desktop?tab=logs#end"),
        web("/login?callback=korvo-staging%3A%2F%2Fauth"), web("/#/tasks/9"), web("/a/b/c/?q")}) {
    EXPECT_EQ(allowed_keys("main", remote(url)), abc) << url;
  }
}

// `start` made `length` bytes long with a fragment's letters.
std::string at_length(std::string start, std::size_t length) {
  // resize pads with 'a' up to length, or cuts start down when it is longer. Because start ends in
  // "#", the padding lands in the fragment and the URL keeps the same origin.
  start.resize(length, 'a');
  return start;
}

// Each page is given an explicit origin. A page gets the 39 keys only when the reported origin
// equals the web origin exactly, its URL also lies at the web app, and the URL is no longer than
// shell::kMaxPageUrlBytes. A mismatch in any one of these refuses every key.
TEST(AccessRules, ThePageIsClassifiedByItsDocumentsOrigin) {
  struct Case {
    std::string name;
    shell::PageContext page;
    bool web_app;  // all 39 keys, else none
  };
  const std::string origin = web();
  const Case cases[] = {
      {"a document of the web app's own origin", remote(web("/desktop"), origin), true},
      // A sandboxed document keeps its URL but not its origin.
      {"a sandboxed document at a web-app URL", remote(web("/desktop"), "null"), false},
      {"a document of another origin at a web-app URL",
       remote(web("/desktop"), "https://elsewhere.example"), false},
      {"no origin reported", remote(web("/desktop"), ""), false},
      {"the origin with a trailing slash", remote(web("/desktop"), origin + "/"), false},
      {"the web app's origin at another URL", remote("https://elsewhere.example/", origin), false},
      {"about:blank inheriting the web app's origin", remote("about:blank", origin), false},
      {"a URL of exactly the longest a page's may be",
       remote(at_length(web("/desktop#"), shell::kMaxPageUrlBytes), origin), true},
      {"a URL one byte longer",
       remote(at_length(web("/desktop#"), shell::kMaxPageUrlBytes + 1), origin), false},
  };
  const auto abc = keys_of({&kGroupA, &kGroupB, &kGroupC});
  for (const auto& c : cases) {
    EXPECT_EQ(allowed_keys("main", c.page), c.web_app ? abc : std::set<std::string>{}) << c.name;
  }
}

// A refusal's error text embeds the key exactly as sent, including the capital in "Open_external"
// and the trailing space in "open_external ".
TEST(AccessRules, RefusalNamesTheKeyAsSent) {
  struct Case {
    std::string key;
    std::string window;
    shell::PageContext page;
  };
  const Case cases[] = {
      {"local_runner_wake", "main", remote(web("/desktop"))},
      {"local_runner_wake", "main", kLocal},
      {"local_runner_status", "child-abc", remote(web("/desktop"))},
      {"plugin:window|set_title", "main", kLocal},
      {"plugin:window|set_title", "main", remote(web("/desktop"))},
      {"plugin:updater|check", "main", kLocal},
      {"plugin:updater|download_and_install", "main", remote(web("/desktop"))},
      {"plugin:event|listen", "main", remote("https://elsewhere.example/")},
      {"Open_external", "main", remote(web("/desktop"))},
      {"open_external ", "main", remote(web("/desktop"))},
  };
  for (const auto& c : cases) {
    // The arguments are the table, the key, the window label, the webview label and the page.
    auto result = shell::check_access(table(), c.key, c.window, c.window, c.page);
    ASSERT_FALSE(result.has_value()) << c.key;
    EXPECT_EQ(result.error(), "Command " + c.key + " not allowed by ACL");
  }
}

TEST(AccessRules, TheWindowLabelDecidesNotTheWebviewLabel) {
  // No entry has webview globs, so a webview named like a granted window
  // does not help.
  EXPECT_FALSE(shell::check_access(table(), "local_runner_status", "child-abc", "main",
                                   remote(web("/desktop"))));
  // The reverse labels pass: window "main" with webview "child-abc" gets group B's
  // local_runner_status, which only "main" is granted.
  EXPECT_TRUE(shell::check_access(table(), "local_runner_status", "main", "child-abc",
                                  remote(web("/desktop"))));
}

// An allowed call returns the scope ids of the entries it matched, and entries without a scope add
// nothing. A local page in main matches both "local [main]" and "local [child-*,main] scope 1" for
// open_url, so it returns {1}. open_external and start_dragging are allowed but return an empty
// list.
TEST(AccessRules, AllowedCallsCarryTheScopeIdsOfTheirEntries) {
  struct Case {
    std::string key;
    std::string window;
    shell::PageContext page;
    std::vector<std::uint64_t> scope_ids;
  };
  const Case cases[] = {
      {"plugin:opener|open_url", "main", remote(web("/desktop")), {1}},
      {"plugin:opener|open_url", "child-abc", remote(web("/desktop")), {1}},
      {"plugin:opener|open_url", "main", kLocal, {1}},
      {"open_external", "child-abc", remote(web("/desktop")), {}},
      {"plugin:window|start_dragging", "main", kLocal, {}},
  };
  for (const auto& c : cases) {
    auto result = shell::check_access(table(), c.key, c.window, c.window, c.page);
    ASSERT_TRUE(result.has_value()) << c.key << " " << c.window;
    EXPECT_EQ(*result, c.scope_ids) << c.key << " " << c.window;
  }
}

TEST(AccessRules, DeniedEntriesWinOverAllowedOnes) {
  // Copies the shared table, then adds one deny entry for open_external. By position, the entry
  // has no scope id, the window list {"main"}, no webview globs and a remote context at the web
  // origin.
  shell::AccessTable denying = table();
  denying.denied["open_external"] = {{std::nullopt, {"main"}, {}, {false, web()}}};
  auto refused =
      shell::check_access(denying, "open_external", "main", "main", remote(web("/desktop")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command open_external not allowed by ACL");
  // The deny entry covers "main" only.
  EXPECT_TRUE(
      shell::check_access(denying, "open_external", "child-1", "child-1", remote(web("/x"))));
}

TEST(OpenUrlScope, WebAppPageOpensWithinTheScopes) {
  auto scope_ids = shell::check_access(table(), "plugin:opener|open_url", "main", "main",
                                       remote(web("/desktop")));
  ASSERT_TRUE(scope_ids.has_value());
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://x", true},
      {"https://docs.example/guide?x=1", true},
      {"http://localhost:3000/tasks", true},
      {"mailto:a@b", true},
      {"tel:1", true},
      {"http://example.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"HTTPS://x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::url_scope_allows(table(), *scope_ids, "opener", c.url), c.allowed) << c.url;
  }
}

TEST(OpenUrlScope, CommandScopeAndGlobalScopeEachAdmit) {
  shell::AccessTable no_global = table();
  // With the global scopes cleared, only command scope 1 is left. mailto then fails, and an empty
  // id list admits nothing at all.
  no_global.global_scopes.clear();
  // The command scope alone: https and the development server.
  EXPECT_TRUE(shell::url_scope_allows(no_global, {1}, "opener", "https://x"));
  EXPECT_TRUE(shell::url_scope_allows(no_global, {1}, "opener", "http://localhost:3000"));
  EXPECT_FALSE(shell::url_scope_allows(no_global, {1}, "opener", "mailto:a@b"));
  EXPECT_FALSE(shell::url_scope_allows(no_global, {}, "opener", "https://x"));
  // The global scope alone.
  EXPECT_TRUE(shell::url_scope_allows(table(), {}, "opener", "mailto:a@b"));
  EXPECT_TRUE(shell::url_scope_allows(table(), {}, "opener", "tel:1"));
  // Global scopes are looked up by manifest name, so "other-manifest", which has none, admits
  // nothing even for tel:.
  EXPECT_FALSE(shell::url_scope_allows(table(), {}, "other-manifest", "tel:1"));
}

TEST(OpenUrlScope, DenyGlobsRefuseFirst) {
  shell::AccessTable denying = table();
  denying.global_scopes["opener"].deny.push_back({{"url", "https://blocked.example/*"}});
  EXPECT_FALSE(shell::url_scope_allows(denying, {1}, "opener", "https://blocked.example/a"));
  EXPECT_TRUE(shell::url_scope_allows(denying, {1}, "opener", "https://open.example/a"));
}

// A "*" matches any run of characters, including an empty one. The pattern must cover the whole
// text, and case matters. "a**b" ~ "ab" shows that adjacent stars act as one, and "*ab" ~ "aab"
// needs the star to give back a character it first consumed.
TEST(Glob, MatchesRunsOfAnyCharacters) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "mainx", false},
      {"main", "Main", false},
      {"child-*", "child-", true},
      {"child-*", "child-1f", true},
      {"child-*", "child", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*a", "bbba", true},
      {"https://*", "https://x/y?z", true},
      {"https://*", "http://x", false},
      {"a**b", "ab", true},
      {"*ab", "aab", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::glob_match(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(UrlPattern, SchemeHostAndPortDecide) {
  struct Case {
    std::string pattern;
    std::string url;
    bool matches;
  };
  const Case cases[] = {
      {"https://staging.korvo.example", "https://staging.korvo.example/desktop?a=1#b", true},
      {"https://staging.korvo.example", "https://STAGING.korvo.example/", true},
      {"https://staging.korvo.example", "https://staging.korvo.example:443/x", true},
      {"https://staging.korvo.example", "https://staging.korvo.example:8443/x", false},
      {"https://staging.korvo.example", "http://staging.korvo.example/", false},
      {"https://staging.korvo.example", "https://korvo.example/", false},
      {"https://staging.korvo.example", "https://staging.korvo.example.evil.test/", false},
      {"https://staging.korvo.example/", "https://staging.korvo.example/any/path", true},
      {"http://127.0.0.1:47811", "http://127.0.0.1:47811/desktop", true},
      {"http://127.0.0.1:47811", "http://127.0.0.1/desktop", false},
      {"http://127.0.0.1:47811", "http://localhost:47811/desktop", false},
      {"https://staging.korvo.example/app/*", "https://staging.korvo.example/app/x", true},
      {"https://staging.korvo.example/app/*", "https://staging.korvo.example/other", false},
      {"https://staging.korvo.example", "not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::url_pattern_matches(c.pattern, c.url), c.matches)
        << c.pattern << " ~ " << c.url;
  }
}

}  // namespace
