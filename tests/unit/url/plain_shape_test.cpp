// The one-pass shortcut for plain addresses must agree with the state machine
// on every input, field by field and error by error.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "url/internal.hpp"
#include "url/url.hpp"

namespace {

#ifndef KORVO_URLTESTDATA
// With no data path defined, the stream opens an empty name, so the data-file test fails at its
// ASSERT and prints the empty path instead of passing with no cases.
#define KORVO_URLTESTDATA ""
#endif

// Returns what differs, or an empty string.
std::string compare(const std::string& input, const url::Url* base) {
  auto fast = url::parse(input, base);
  auto slow = url::detail::parse_by_state_machine(input, base);
  if (!fast || !slow) {
    // Reached when at least one parser failed, so differing success flags mean exactly one did.
    if (fast.has_value() != slow.has_value()) return "one of the two failed";
    return fast.error() == slow.error() ? "" : fast.error() + " vs " + slow.error();
  }
  const url::Url& a = *fast;
  const url::Url& b = *slow;
  // Fields are compared one by one rather than through href, so a difference in any stored field
  // counts even where the two serialisations might coincide.
  if (a.scheme != b.scheme || a.username != b.username || a.password != b.password ||
      a.host != b.host || a.port != b.port || a.has_opaque_path != b.has_opaque_path ||
      a.opaque_path != b.opaque_path || a.path != b.path || a.query != b.query ||
      a.fragment != b.fragment)
    return a.href() + " vs " + b.href();
  return "";
}

TEST(UrlPlainShape, AgreesWithTheStateMachine) {
  // The inputs sit at the edges of the one-pass path: default and zero-padded ports, the 65535
  // limit, IPv4 and punycode hosts, dot segments in plain and percent-encoded form, and
  // backslashes under special and non-special schemes. They also cover characters that need
  // escaping, credentials, brackets, surrounding whitespace and non-ASCII bytes.
  const char* const inputs[] = {
      "https://staging.korvo.example/w1/tasks/t1?tab=log#x",
      "https://Staging.Korvo.Example/",
      "https://staging.korvo.example",
      "https://staging.korvo.example?q",
      "https://staging.korvo.example#f",
      "korvo-staging://open/w1/tasks/t42",
      "korvo-staging://Open",
      "korvo-staging://open?q'x",
      "https://a.example/?q'x#f'g",
      "https://a.example:443/",
      "https://a.example:0443/",
      "https://a.example:00443/",
      "https://a.example:000443/",
      "https://a.example:65535/",
      "https://a.example:65536/",
      "https://a.example:99999/",
      "https://a.example:/",
      "https://a.example:8o/",
      "sc://a.example:443/",
      "ftp://a.example:21/x",
      "ws://a.example:80/x",
      "http://127.0.0.1:47811/w1",
      "http://0x7f.1/",
      "http://1.2.3.256/",
      "http://a.b.c.xn--pokxncvks/",
      "https://xn--bcher-kva.example/",
      "https://a.example/./x",
      "https://a.example/../x",
      "https://a.example/x/..",
      "https://a.example/%2e/x",
      "https://a.example/x/%2E%2e",
      "https://a.example/x.y/.z/a.",
      "https://a.example//x//",
      "https://a.example/a%20b/%zz",
      "https://a.example/a\\b",
      "sc://a.example/a\\b",
      "https://a.example/a b",
      "https://a.example/a^b{c}",
      "https://a.example/?a b",
      "https://a.example/#a`b",
      "https://a.example/#a#b?c",
      "https://a.example/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16",
      "https://a.example/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17",
      "https://user@a.example/",
      "https://[::1]/",
      "https:///a.example/",
      "https:a.example/",
      "HTTPS://a.example/",
      "file://a.example/x",
      "sc:///x",
      " https://a.example/",
      "https://a.example/\t",
      "https://a\xC3\xBC.example/",
      "https://a.example/\xC3\xBC",
      "https://a%41.example/",
      "https://a_b.example/",
      "https://-a-.example/",
      "https://a.example./",
      "https://.../",
  };
  // The first pass has no base, so inputs that need one must fail with the same text in both
  // parsers.
  for (const char* input : inputs) EXPECT_EQ(compare(input, nullptr), "") << input;

  // The second pass repeats every input against a parsed base, so inputs that resolve against a
  // base go through both paths as well.
  auto base = url::parse("https://staging.korvo.example/w1/tasks/t1");
  ASSERT_TRUE(base);
  for (const char* input : inputs) EXPECT_EQ(compare(input, &*base), "") << input;
}

TEST(UrlPlainShape, AgreesOnTheWptInputs) {
  std::ifstream file(KORVO_URLTESTDATA);
  ASSERT_TRUE(file.is_open()) << "WPT URL data not found at '" << KORVO_URLTESTDATA << "'";
  for (const auto& c : nlohmann::json::parse(file)) {
    // Non-object entries are skipped; only objects carry an input.
    if (!c.is_object()) continue;
    const std::string input = c.at("input").get<std::string>();
    // A default-constructed expected holds a value; it is only dereferenced when the case supplies
    // a base.
    std::expected<url::Url, std::string> base;
    if (!c.at("base").is_null()) {
      // The base is parsed by the state machine alone, so both parsers under comparison get the
      // same base. Cases whose base fails to parse are skipped.
      base = url::detail::parse_by_state_machine(c.at("base").get<std::string>(), nullptr);
      if (!base) continue;
    }
    EXPECT_EQ(compare(input, c.at("base").is_null() ? nullptr : &*base), "") << input;
  }
}

}  // namespace
