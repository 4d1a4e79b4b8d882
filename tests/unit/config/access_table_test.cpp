/*
 * Checks the shape of the access table derived by the shared test context. Its allowed keys must
 * be exactly the four reference groups, each key must carry its group's entries, scope ids must
 * sit only where expected, and the command, global and denied parts must hold the expected values.
 * describe reduces an entry to a short string such as "local [main]" or "remote <url>
 * [child-*,main] scope 1", so whole entry lists compare as string vectors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "access_groups.hpp"
#include "config/deployment.hpp"
#include "context_fixture.hpp"

namespace {

using korvo::test::context;
using nlohmann::json;

const shell::AccessTable& table() { return context().access.table; }

// "local [main]", "remote <pattern> [child-*,main] scope 1".
std::string describe(const shell::AccessEntry& entry) {
  // A remote entry is written as "remote " plus its context URL, and a local entry as just
  // "local".
  std::string out = entry.context.local ? "local" : "remote " + entry.context.url;
  out += " [";
  for (std::size_t i = 0; i < entry.windows.size(); ++i) {
    // The windows are joined by commas in their stored order, so {"child-*", "main"} prints as
    // "[child-*,main]". Webview globs are only flagged by a word, not listed.
    out += (i ? "," : "") + entry.windows[i];
  }
  out += "]";
  if (!entry.webviews.empty()) out += " webviews";
  if (entry.scope_id) out += " scope " + std::to_string(*entry.scope_id);
  return out;
}

std::vector<std::string> describe_all(const std::vector<shell::AccessEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(describe(entry));
  return out;
}

TEST(AccessTable, HoldsExactly131KeysInFourGroups) {
  EXPECT_EQ(korvo::test::kGroupA.size(), 25u);
  EXPECT_EQ(korvo::test::kGroupB.size(), 10u);
  EXPECT_EQ(korvo::test::kGroupC.size(), 4u);
  EXPECT_EQ(korvo::test::kGroupD.size(), 92u);

  std::set<std::string> expected;
  for (const auto* group : {&korvo::test::kGroupA, &korvo::test::kGroupB, &korvo::test::kGroupC,
                            &korvo::test::kGroupD}) {
    expected.insert(group->begin(), group->end());
  }
  std::set<std::string> actual;
  // Only the keys of allowed are compared here; denied is checked to be empty in ScopesAndDenied.
  for (const auto& [key, entries] : table().allowed) actual.insert(key);
  EXPECT_EQ(actual.size(), 131u);
  EXPECT_EQ(actual, expected);
}

TEST(AccessTable, EntriesOfEachGroup) {
  const std::string web = "remote " + std::string(korvo::deployment::web_origin());
  struct Group {
    const std::vector<std::string>* keys;
    std::vector<std::string> entries;
  };
  const Group groups[] = {
      {&korvo::test::kGroupA, {"local [main]", "local [child-*,main]", web + " [child-*,main]"}},
      {&korvo::test::kGroupB, {"local [main]", web + " [main]"}},
      {&korvo::test::kGroupC, {"local [child-*,main]", web + " [child-*,main]"}},
      {&korvo::test::kGroupD, {"local [main]"}},
  };
  for (const auto& group : groups) {
    for (const auto& key : *group.keys) {
      auto found = table().allowed.find(key);
      ASSERT_NE(found, table().allowed.end()) << key;
      auto entries = describe_all(found->second);
      // open_url is the one key in group A whose second and third entries carry scope 1. Every
      // other key must match its group's list exactly.
      if (key == "plugin:opener|open_url") {
        EXPECT_EQ(entries, (std::vector<std::string>{"local [main]", "local [child-*,main] scope 1",
                                                     web + " [child-*,main] scope 1"}));
      } else {
        EXPECT_EQ(entries, group.entries) << key;
      }
    }
  }
}

TEST(AccessTable, OnlyTheRemoteStagingOpenUrlEntriesCarryAScope) {
  std::vector<std::string> scoped;
  for (const auto& [key, entries] : table().allowed) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entries are numbered from 1 in stored order, so "#2" and "#3" are open_url's scoped
      // entries, the same ones EntriesOfEachGroup lists with "scope 1".
      if (entries[i].scope_id) scoped.push_back(key + " #" + std::to_string(i + 1));
    }
  }
  EXPECT_EQ(scoped,
            (std::vector<std::string>{"plugin:opener|open_url #2", "plugin:opener|open_url #3"}));
}

TEST(AccessTable, ScopesAndDenied) {
  ASSERT_EQ(table().command_scopes.size(), 1u);
  // at(1) throws if the single command scope has a different id, which fails the test.
  const auto& command = table().command_scopes.at(1);
  EXPECT_EQ(command.allow, (std::vector<json>{{{"url", "https://*"}},
                                              {{"url", "http://localhost:3000"}},
                                              {{"url", "http://localhost:3000/*"}}}));
  EXPECT_TRUE(command.deny.empty());

  ASSERT_EQ(table().global_scopes.size(), 1u);
  const auto& opener = table().global_scopes.at("opener");
  EXPECT_EQ(opener.allow, (std::vector<json>{{{"url", "mailto:*"}},
                                             {{"url", "tel:*"}},
                                             {{"url", "http://*"}},
                                             {{"url", "https://*"}}}));
  EXPECT_TRUE(opener.deny.empty());

  EXPECT_TRUE(table().denied.empty());
  EXPECT_TRUE(table().has_app_manifest);
}

}  // namespace
