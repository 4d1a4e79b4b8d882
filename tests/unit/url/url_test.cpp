/*
 * Checks the public URL API against fixed expected outputs. Parse failures must return exact error
 * texts, and relative inputs resolved against a base must serialise to given hrefs. Origins must
 * serialise and compare as tuple, blob or opaque origins, and the form helpers must decode, encode
 * and append query pairs. Each parameterised case parses its base first and asserts on it, so a
 * bad base stops the case before the input under test is parsed.
 */
#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace {

// One expected failure: the input, an optional base text, and the exact error string parse must
// return.
struct FailureCase {
  const char* input;
  const char* base;  // nullptr for none
  const char* error;
};

class UrlFailure : public testing::TestWithParam<FailureCase> {};

// The base must parse on its own. The input must then fail, and on unexpected success the message
// shows the href that was produced.
TEST_P(UrlFailure, ReportsTheFixedText) {
  const FailureCase& c = GetParam();
  std::expected<url::Url, std::string> base;
  if (c.base) {
    base = url::parse(c.base);
    ASSERT_TRUE(base) << base.error();
  }
  auto parsed = url::parse(c.input, c.base ? &*base : nullptr);
  ASSERT_FALSE(parsed) << parsed->href();
  EXPECT_EQ(parsed.error(), c.error);
}

// Several texts cover more than one cause. "empty host" comes from both a bare scheme and
// credentials followed by an empty host. "invalid domain character" comes from a space, from '<'
// in an opaque host, and from %25 once it decodes to a forbidden '%'.
INSTANTIATE_TEST_SUITE_P(
    Texts, UrlFailure,
    testing::Values(FailureCase{"/w1/tasks", nullptr, "relative URL without a base"},
                    FailureCase{"tasks", "mailto:ops@korvo.example",
                                "relative URL with a cannot-be-a-base base"},
                    FailureCase{"https://", nullptr, "empty host"},
                    FailureCase{"https://user@/x", nullptr, "empty host"},
                    FailureCase{"https://a b.example/", nullptr, "invalid domain character"},
                    FailureCase{"sc://a<b/", nullptr, "invalid domain character"},
                    FailureCase{"https://ex%25ample/", nullptr, "invalid domain character"},
                    FailureCase{"https://\xC3\xBC.xn--a.example/", nullptr,
                                "invalid international domain name"},
                    FailureCase{"https://\xE2\x80\x8D.example/", nullptr,
                                "invalid international domain name"},
                    FailureCase{"https://korvo.example:65536/", nullptr, "invalid port number"},
                    FailureCase{"https://korvo.example:8o/", nullptr, "invalid port number"},
                    FailureCase{"https://1.2.3.256/", nullptr, "invalid IPv4 address"},
                    FailureCase{"https://0x100000000/", nullptr, "invalid IPv4 address"},
                    FailureCase{"https://[1::2::3]/", nullptr, "invalid IPv6 address"},
                    FailureCase{"https://[::1/", nullptr, "invalid IPv6 address"}));

// One resolution case: the input, the base text, and the href expected after parsing the input
// against that base.
struct Resolved {
  const char* input;
  const char* base;
  const char* href;
};

class UrlResolve : public testing::TestWithParam<Resolved> {};

TEST_P(UrlResolve, GivesTheExpectedHref) {
  const Resolved& c = GetParam();
  auto base = url::parse(c.base);
  ASSERT_TRUE(base) << base.error();
  auto parsed = url::parse(c.input, &*base);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->href(), c.href);
}

// The expected hrefs show resolution at work. "../desktop" against /w1/tasks drops the last
// segment and then w1, giving /desktop. The scheme-relative input lowercases its host, drops the
// default port 443 and treats %2e as a dot segment. A file base turns C| into the drive C:. The
// byte 0xFF becomes %EF%BF%BD. Surrounding spaces and controls are stripped, and inner tab and
// newline are removed.
INSTANTIATE_TEST_SUITE_P(
    App, UrlResolve,
    testing::Values(
        Resolved{"tasks/t1?tab=log", "https://staging.korvo.example/w1/",
                 "https://staging.korvo.example/w1/tasks/t1?tab=log"},
        Resolved{"../desktop", "https://staging.korvo.example/w1/tasks",
                 "https://staging.korvo.example/desktop"},
        Resolved{"//Other.Example:443/%2e/x", "https://staging.korvo.example/",
                 "https://other.example/x"},
        Resolved{"#x", "https://staging.korvo.example/a?b", "https://staging.korvo.example/a?b#x"},
        Resolved{"C|/dir/../f", "file:///home/u", "file:///C:/f"},
        Resolved{"https://[0:0::ffff:1.2.3.4]:8443", "https://a.example/",
                 "https://[::ffff:102:304]:8443/"},
        Resolved{"http://0x7f.1/", "https://a.example/", "http://127.0.0.1/"},
        Resolved{"/t\xFF?\xC3\xA9", "https://a.example/", "https://a.example/t%EF%BF%BD?%C3%A9"},
        Resolved{" \thttps://a.ex\nample/x \x01", "https://b.example/", "https://a.example/x"},
        Resolved{"https://B\xC3\xBC"
                 "cher.Example/",
                 "https://a.example/", "https://xn--bcher-kva.example/"}));

// The origin of a blob URL is that of the URL inside it, so it is same-origin with the app URL.
// The default port 443 is left out of the serialised origin. A data URL gets an opaque origin,
// serialised as "null", that is not same-origin even with itself.
TEST(UrlOrigin, TupleBlobAndOpaque) {
  auto app = url::parse("https://staging.korvo.example:443/w1");
  auto dev = url::parse("http://127.0.0.1:47811/");
  auto blob = url::parse("blob:https://staging.korvo.example/uuid");
  auto data = url::parse("data:text/plain,x");
  ASSERT_TRUE(app && dev && blob && data);

  EXPECT_EQ(url::origin(*app).serialize(), "https://staging.korvo.example");
  EXPECT_EQ(url::origin(*dev).serialize(), "http://127.0.0.1:47811");
  EXPECT_EQ(url::origin(*blob).serialize(), "https://staging.korvo.example");
  EXPECT_EQ(url::origin(*data).serialize(), "null");
  EXPECT_TRUE(url::same_origin(url::origin(*app), url::origin(*blob)));
  EXPECT_FALSE(url::same_origin(url::origin(*app), url::origin(*dev)));
  EXPECT_FALSE(url::same_origin(url::origin(*data), url::origin(*data)));
}

// Plus means space and escapes that cannot be decoded, such as %zz, stay literal. Empty sequences
// between ampersands are dropped, and only the first '=' splits name from value. Each invalid
// UTF-8 byte becomes the three-byte replacement sequence.
TEST(UrlForm, ParsesPlusEscapesAndBadUtf8) {
  struct Case {
    const char* query;
    url::FormPairs pairs;
  } cases[] = {
      {"a+b%20c", {{"a b c", ""}}},
      {"name=%FF%C3x", {{"name", "\xEF\xBF\xBD\xEF\xBF\xBDx"}}},
      {"&&a=1&&b&=v&", {{"a", "1"}, {"b", ""}, {"", "v"}}},
      {"k=v=w&%zz=%2B", {{"k", "v=w"}, {"%zz", "+"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(url::parse_form(c.query), c.pairs) << c.query;
}

// Space becomes '+' and letters, digits and *-._ pass through. Every other byte, '~' and each byte
// of multi-byte UTF-8 included, is percent-encoded in upper-case hex.
TEST(UrlForm, EncodesBytes) {
  struct Case {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"/w1/home", "%2Fw1%2Fhome"},       {"a b", "a+b"}, {"~", "%7E"}, {"Az09*-._", "Az09*-._"},
      {"\xC3\xA9&=+", "%C3%A9%26%3D%2B"},
  };
  for (const auto& c : cases) EXPECT_EQ(url::form_encode(c.text), c.encoded) << c.text;
}

// An absent query and an empty one ("?") both get no leading '&', while an existing query gets one
// before the new pairs. The fragment stays after the query.
TEST(UrlForm, AppendsQueryPairs) {
  struct Case {
    const char* start;
    const char* href;
  } cases[] = {
      {"https://k.example/p", "https://k.example/p?next=%2Fw1&q=a+b"},
      {"https://k.example/p?", "https://k.example/p?next=%2Fw1&q=a+b"},
      {"https://k.example/p?x=1#f", "https://k.example/p?x=1&next=%2Fw1&q=a+b#f"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.start);
    ASSERT_TRUE(u) << u.error();
    url::append_query_pairs(*u, {{"next", "/w1"}, {"q", "a b"}});
    EXPECT_EQ(u->href(), c.href);
  }
}

}  // namespace
