// Runs every case of the Web Platform Tests URL data against the parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "url/url.hpp"

namespace {

#ifndef KORVO_URLTESTDATA
#define KORVO_URLTESTDATA ""
#endif

// Cases we knowingly do not match, keyed by input then base ("" for none),
// with the reason.
const std::map<std::pair<std::string, std::string>, std::string>& exceptions() {
  // This copy of the data still accepts ASCII "xn--" labels that are not valid
  // Punycode or decode to invalid labels. We check such labels with UTS #46 and
  // reject them, as current browsers do.
  static const std::string kAceLabel = "ASCII xn-- label that fails IDNA validation";
  static const std::map<std::pair<std::string, std::string>, std::string> table = {
      {{"http://a.b.c.xn--pokxncvks", ""}, kAceLabel},
      {{"http://10.0.0.xn--pokxncvks", ""}, kAceLabel},
      {{"http://a.b.c.XN--pokxncvks", ""}, kAceLabel},
      {{"http://a.b.c.Xn--pokxncvks", ""}, kAceLabel},
      {{"http://10.0.0.XN--pokxncvks", ""}, kAceLabel},
      {{"http://10.0.0.xN--pokxncvks", ""}, kAceLabel},
      {{"file://xn--/p", ""}, kAceLabel},
      {{"https://xn--/", ""}, kAceLabel},
  };
  return table;
}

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
    if (!base_url) return expect_failure ? "" : "base failed: " + base_url.error();
    base = &*base_url;
  }
  auto parsed = url::parse(input, base);
  if (expect_failure) return parsed ? "parsed, expected failure: " + parsed->href() : "";
  if (!parsed) return "failed: " + parsed.error();

  std::ostringstream diff;
  auto expect = [&](const char* key, const std::string& actual) {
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
  expect("searchParams", serialize_pairs(url::parse_form(u.query.value_or(""))));
  return diff.str();
}

TEST(UrlConformance, WebPlatformTestsData) {
  std::ifstream file(KORVO_URLTESTDATA);
  if (!file) GTEST_SKIP() << "WPT URL data not found at '" << KORVO_URLTESTDATA << "'";
  nlohmann::json cases = nlohmann::json::parse(file);

  int total = 0, passed = 0, excepted = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;  // comments
    ++total;
    std::string base = c.at("base").is_null() ? "" : c.at("base").get<std::string>();
    std::string input = c.at("input").get<std::string>();
    std::string problem = check_case(c);
    bool listed = exceptions().contains({input, base});
    if (problem.empty()) {
      ++passed;
      EXPECT_FALSE(listed) << "excepted case now passes, drop it from the table: " << input;
    } else if (listed) {
      ++excepted;
    } else {
      ADD_FAILURE() << "input \"" << input << "\" base \"" << base << "\": " << problem;
    }
  }
  std::printf("WPT URL cases: %d of %d passed, %d excepted\n", passed, total, excepted);
  EXPECT_GT(total, 0);
  EXPECT_LT(excepted * 100, total) << "at most 1% of the cases may be excepted";
}

}  // namespace
