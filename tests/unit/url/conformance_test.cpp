// Runs every case of the Web Platform Tests URL data against the parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace {

#ifndef KORVO_URLTESTDATA
// An empty path makes the ifstream fail to open, so the test reports that the data was not found.
#define KORVO_URLTESTDATA ""
#endif

// Rebuilds the query from its parsed pairs, joined by '&', to compare against the case's
// searchParams.
std::string serialize_pairs(const url::FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += url::form_encode(name) + "=" + url::form_encode(value);
  }
  return out;
}

// Returns an empty string when the case holds, else what differed.
std::string check_case(const nlohmann::json& c) {
  const std::string input = c.at("input").get<std::string>();
  const bool expect_failure = c.value("failure", false);

  std::expected<url::Url, std::string> base_url;
  const url::Url* base = nullptr;
  if (!c.at("base").is_null()) {
    base_url = url::parse(c.at("base").get<std::string>());
    // A base that fails to parse counts as a pass when the case expects failure.
    if (!base_url) return expect_failure ? "" : "base failed: " + base_url.error();
    base = &*base_url;
  }
  auto parsed = url::parse(input, base);
  if (expect_failure) return parsed ? "parsed, expected failure: " + parsed->href() : "";
  if (!parsed) return "failed: " + parsed.error();

  std::ostringstream diff;
  auto expect = [&](const char* key, const std::string& actual) {
    // Keys that a case leaves out are not checked.
    if (!c.contains(key)) return;
    std::string want = c.at(key).get<std::string>();
    if (want != actual) diff << key << ": got \"" << actual << "\", want \"" << want << "\"; ";
  };
  const url::Url& u = *parsed;
  expect("href", u.href());
  expect("origin", url::origin(u).serialize());
  expect("protocol", u.protocol());
  expect("username", u.username);
  expect("password", u.password);
  expect("host", u.host_port());
  expect("hostname", u.hostname());
  expect("port", u.port_text());
  expect("pathname", u.pathname());
  expect("search", u.search());
  expect("hash", u.hash());
  // A URL with no query is parsed as an empty string.
  expect("searchParams", serialize_pairs(url::parse_form(u.query.value_or(""))));
  return diff.str();
}

TEST(UrlConformance, WebPlatformTestsData) {
  std::ifstream file(KORVO_URLTESTDATA);
  ASSERT_TRUE(file.is_open()) << "WPT URL data not found at '" << KORVO_URLTESTDATA << "'";
  nlohmann::json cases = nlohmann::json::parse(file);

  int total = 0, passed = 0;
  for (const auto& c : cases) {
    // Plain strings in the data are comments and are not counted.
    if (!c.is_object()) continue;  // comments
    ++total;
    std::string base = c.at("base").is_null() ? "" : c.at("base").get<std::string>();
    std::string input = c.at("input").get<std::string>();
    std::string problem = check_case(c);
    if (problem.empty()) {
      ++passed;
    } else {
      // ADD_FAILURE records the case without stopping the loop, so every failing case is reported.
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base << "\": " << problem;
    }
  }
  std::printf("WPT URL cases: %d of %d passed\n", passed, total);
  // Guards against a data file that holds no cases at all.
  EXPECT_GT(total, 0);
}
}  // namespace
