/*
 * Tests helpers shared across the program. `desktop_base_url` reads KORVO_DESKTOP_URL on each
 * call, trims it, and falls back to the built-in origin. `hex_encode` and `random_bytes` produce
 * and format bytes, and `os_error_text` formats errno values. `compact_json` writes sorted,
 * whitespace-free JSON, and `parse_json` reports errors with a line and column. Each
 * KORVO_DESKTOP_URL change goes through a scoped guard so the old value comes back after the test.
 */
#include "src/lib/shared.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/deployment.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace korvo {
namespace {

// Sets or clears KORVO_DESKTOP_URL for one test and puts the old value back.
class DesktopUrlVariable : public testing::ScopedEnv {
 public:
  // An empty optional clears the variable instead of setting it.
  explicit DesktopUrlVariable(const std::optional<std::string>& value)
      : ScopedEnv("KORVO_DESKTOP_URL", value) {}
};

struct BaseUrlCase {
  const char* name;
  std::optional<std::string> value;
  std::optional<std::string> expected;  // nothing: the built-in origin
};

class DesktopBaseUrl : public ::testing::TestWithParam<BaseUrlCase> {};

// White space is trimmed from both ends once, then every trailing `/` is removed. An empty result,
// or input that is not valid UTF-8, falls back to the built-in origin. No URL check is made: `just
// words` comes back unchanged.
TEST_P(DesktopBaseUrl, TrimsBlanksOnceThenTrailingSlashes) {
  const BaseUrlCase& c = GetParam();
  DesktopUrlVariable variable(c.value);
  const std::string expected = c.expected ? *c.expected : std::string(deployment::web_origin());
  EXPECT_EQ(desktop_base_url(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopBaseUrl,
    ::testing::Values(
        BaseUrlCase{"unset", std::nullopt, std::nullopt}, BaseUrlCase{"empty", "", std::nullopt},
        BaseUrlCase{"blanks_only", " \t\n\r\v\f ", std::nullopt},
        BaseUrlCase{"one_slash", "/", std::nullopt},
        BaseUrlCase{"three_slashes", "///", std::nullopt},
        BaseUrlCase{"blanks_then_slash", "  /  ", std::nullopt},
        BaseUrlCase{"plain", "https://example.test", "https://example.test"},
        BaseUrlCase{"blanks_around_path_with_slashes", "  http://127.0.0.1:8080/app///\t",
                    "http://127.0.0.1:8080/app"},
        BaseUrlCase{"slash_then_blank", "https://example.test/ ", "https://example.test"},
        BaseUrlCase{"slash_blank_slash", "https://example.test/ /", "https://example.test/ "},
        BaseUrlCase{"ideographic_space_around", "\u3000https://example.test/\u3000",
                    "https://example.test"},
        BaseUrlCase{"next_line_around", "\u0085https://example.test\u0085", "https://example.test"},
        BaseUrlCase{"no_break_spaces_around", "\u00a0\u2028https://example.test/\u202f\u205f",
                    "https://example.test"},
        BaseUrlCase{"inner_blanks_stay", " https://example.test/a b ", "https://example.test/a b"},
        BaseUrlCase{"zero_width_space_is_not_white_space", "https://example.test\u200b",
                    "https://example.test\u200b"},
        BaseUrlCase{"invalid_utf8", "https://example.test/\xff", std::nullopt},
        BaseUrlCase{"encoded_surrogate", "https://example.test/\xed\xa0\x80", std::nullopt},
        BaseUrlCase{"overlong_slash", "https://example.test\xc0\xaf", std::nullopt},
        BaseUrlCase{"no_scheme", " example.test/path/ ", "example.test/path"},
        BaseUrlCase{"not_a_url", "just words", "just words"}),
    [](const ::testing::TestParamInfo<BaseUrlCase>& info) { return info.param.name; });

// Nothing is cached: the second guard's value, with its trailing slash removed, is what the next
// call returns.
TEST(DesktopBaseUrl, ReadsTheVariableOnEveryCall) {
  DesktopUrlVariable first(std::string("https://one.test"));
  EXPECT_EQ(desktop_base_url(), "https://one.test");
  DesktopUrlVariable second(std::string("https://two.test/"));
  EXPECT_EQ(desktop_base_url(), "https://two.test");
}

TEST(HexEncode, TwoLowerCaseDigitsPerByteHighHalfFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0xFF, 0x0A};
  // Each byte gives two lower-case digits, high half first: `0x0A` becomes `0a`. An empty input
  // gives an empty string.
  EXPECT_EQ(hex_encode(bytes), "00ff0a");
  EXPECT_EQ(hex_encode({}), "");
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte `0x9A` sits at index 0x9A, so its digits start at character 0x9A × 2 = 308.
  EXPECT_EQ(text.substr(0x9A * 2, 2), "9a");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(RandomBytes, GivesTheAskedCount) {
  // A count of zero succeeds with an empty result, not an error.
  const auto none = random_bytes(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  const auto a = random_bytes(32);
  const auto b = random_bytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  // Two 256-bit draws that agree would mean the source is not random at all.
  EXPECT_NE(*a, *b);
  // One mebibyte (1 << 20 = 1048576 bytes) is returned in a single call.
  const auto large = random_bytes(1 << 20);
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->size(), 1u << 20);
}

TEST(OsErrorText, DescriptionThenCode) {
  // The system description comes first, then the numeric code in parentheses.
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

TEST(CompactJson, KeysInByteOrderWithoutWhitespace) {
  nlohmann::json value = nlohmann::json::object();
  value["b"] = 1;
  value["ab"] = nlohmann::json::array({true, nullptr, "x"});
  value["a"] = nlohmann::json::object({{"z", 1}, {"Z", 2}});
  value["\xc3\xa9"] = 3;  // bytes above ASCII sort last
  value["B"] = 4;
  // Keys are ordered by byte value, nested objects included. Upper-case `B` (0x42) comes before
  // `a`, `a` before `ab`, and the multi-byte key last.
  EXPECT_EQ(compact_json(value),
            "{\"B\":4,\"a\":{\"Z\":2,\"z\":1},\"ab\":[true,null,\"x\"],\"b\":1,\"\xc3\xa9\":3}");
  EXPECT_EQ(compact_json(nlohmann::json::object()), "{}");
  EXPECT_EQ(compact_json(nlohmann::json::array()), "[]");
  EXPECT_EQ(compact_json(nullptr), "null");
  EXPECT_EQ(compact_json(-7), "-7");
}

struct EscapeCase {
  std::string raw;
  std::string written;  // between the quotes
};

TEST(CompactJson, EscapesOnlyQuoteBackslashAndControls) {
  const std::vector<EscapeCase> cases = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1f", "\\u001f"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {"<script>&'", "<script>&'"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\xe2\x80\xa8"},  // U+2028 stays as its bytes
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const EscapeCase& c : cases) {
    EXPECT_EQ(compact_json(c.raw), "\"" + c.written + "\"") << "raw: " << c.raw;
  }
}

TEST(CompactJson, InvalidUtf8IsReplacedNotThrown) {
  const std::string replacement = "\xef\xbf\xbd";
  std::string written;
  // A stray byte is replaced with the replacement sequence rather than raising. This holds for a
  // dangling lead byte in a key as well.
  ASSERT_NO_THROW(written = compact_json(std::string("a\xff") + "b"));
  EXPECT_EQ(written, "\"a" + replacement + "b\"");
  ASSERT_NO_THROW(written = compact_json(nlohmann::json{{"k\xc3", "v"}}));
  EXPECT_EQ(written, "{\"k" + replacement + "\":\"v\"}");
}

TEST(ParseJson, ReadsDocuments) {
  const auto value = parse_json(" {\"a\": [1, 2.5, \"x\\u00e9\"], \"b\": null}\n");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ((*value)["a"][2], "x\xc3\xa9");
  EXPECT_TRUE((*value)["b"].is_null());
  // The later of two equal keys counts.
  const auto twice = parse_json("{\"k\": 1, \"k\": 2}");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ((*twice)["k"], 2);
}

struct ParseErrorCase {
  std::string text;
  std::string error;
};

TEST(ParseJson, ErrorsNameTheFailureAndItsPosition) {
  const std::vector<ParseErrorCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\n", "EOF while parsing an object at line 2 column 0"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,\n}", "trailing comma at line 2 column 1"},
      {"[\n  1,\n  ?\n]", "expected value at line 3 column 3"},
      {"/", "expected value at line 1 column 1"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"1.e", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const ParseErrorCase& c : cases) {
    const auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.has_value()) << "text: " << c.text;
    EXPECT_EQ(parsed.error(), c.error) << "text: " << c.text;
  }
}

}  // namespace
}  // namespace korvo
