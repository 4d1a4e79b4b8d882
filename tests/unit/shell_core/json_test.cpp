/*
 * Tests for read_json, read_json_pruned and json_depth. The reader takes the whole string,
 * embedded NULs included, as the document and applies a byte bound and a nesting bound. The cases
 * check that the first fault in reading order is the one reported, with its line and column, and
 * that a bound error is reported only when nothing earlier went wrong. The pruned reader replaces
 * values past the depth bound with a marker instead of failing. It refuses every other fault with
 * the same text as the plain reader.
 */
#include <gtest/gtest.h>

#include "shell/core/json.hpp"

namespace shell {
namespace {

using namespace std::string_literals;

// Balanced brackets with `depth` levels, e.g. nested(3) is "[[[]]]", which is 3 levels deep.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The `s` literals keep their embedded NULs, so a NUL is an ordinary byte that must be reported,
// not an end of input. In "{\"a\":1}\0{garbage" the NUL is the 8th byte, hence column 8.
TEST(ReadJson, TheWholeInputIsTheDocument) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"a\":1}\0{garbage"s, "trailing characters at line 1 column 8"},
      {"1 \0"s, "trailing characters at line 1 column 3"},
      {"\0"s, "expected value at line 1 column 1"},
      {"[1,\0 2]"s, "expected value at line 1 column 4"},
      {"\"a\0b\""s,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const Case& c : cases) {
    const auto read = read_json(c.text, kFileJsonLimits);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error);
  }
  const auto blanks = read_json(" {\"a\": \"\\u0000\"} \r\n\t", kFileJsonLimits);
  ASSERT_TRUE(blanks.has_value()) << blanks.error();
  EXPECT_EQ((*blanks)["a"], "\0"s);
}

// Limits are given as {max_bytes, max_depth}. With nested(11) and a bound of 10, the 11th '[' at
// column 11 is where the bound is crossed.
TEST(ReadJson, NestingIsBoundedBeforeAnythingIsBuilt) {
  EXPECT_TRUE(read_json(nested(10), {1024, 10}).has_value());
  const auto deep = read_json(nested(11), {1024, 10});
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 10 levels at line 1 column 11");
  // Brackets inside strings do not nest.
  EXPECT_TRUE(read_json("[\"[[[[[[[[[[[[\\\"[[[[\"]", {1024, 1}).has_value());
  // Far beyond any stack: refused, not crashed.
  EXPECT_FALSE(read_json(nested(200000), {1 << 20, 4096}).has_value());
}

// Each case mixes a fault with a later bound violation (200 '[' beyond the depth of 128, or text
// longer than max_bytes) to check that the earlier fault wins.
TEST(ReadJson, TheFirstFaultIsReportedWhereItIs) {
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"a\" 1}\0x"s, kFileJsonLimits, "expected `:` at line 1 column 6"},
      {"{\"a\":1,}" + std::string(200, '['), kFileJsonLimits, "trailing comma at line 1 column 8"},
      {"{\n  \"a\" 1}\n" + std::string(200, '['), kFileJsonLimits,
       "expected `:` at line 2 column 7"},
      {"[\n[\n[\"x\", 1 2]]]", kFileJsonLimits, "expected `,` or `]` at line 3 column 9"},
      // The bound is the first fault when nothing is wrong before it.
      {nested(3) + "\0", {1024, 2}, "nesting deeper than 2 levels at line 1 column 3"},
      {"[{\"[\": [[x", {1024, 2}, "nesting deeper than 2 levels at line 1 column 8"},
      {"[[1,,]]" + std::string(100, ' '), {8, 4}, "expected value at line 1 column 5"},
      {"[\0"s + std::string(100, ' '), {8, 4}, "expected value at line 1 column 2"},
      // A token that cannot stand where it is breaks the text at its first byte.
      {"{} true", kFileJsonLimits, "trailing characters at line 1 column 4"},
      {"{\"a\" \"bcd\"}", kFileJsonLimits, "expected `:` at line 1 column 6"},
      {"[1 \"abc", kFileJsonLimits, "expected `,` or `]` at line 1 column 4"},
      {"[1 \"a\x01\"]", kFileJsonLimits, "expected `,` or `]` at line 1 column 4"},
      {"[1 tru", kFileJsonLimits, "expected `,` or `]` at line 1 column 4"},
      {"[1 x]", kFileJsonLimits, "expected `,` or `]` at line 1 column 4"},
      {"[1.5-3]", kFileJsonLimits, "expected `,` or `]` at line 1 column 5"},
      {"{\"a\":1 null}", kFileJsonLimits, "expected `,` or `}` at line 1 column 8"},
      {"{123:1}", kFileJsonLimits, "key must be a string at line 1 column 2"},
      {"{tru", kFileJsonLimits, "key must be a string at line 1 column 2"},
      {"{} \"abc", kFileJsonLimits, "trailing characters at line 1 column 4"},
      {"[\n  1,\n  2 true]", kFileJsonLimits, "expected `,` or `]` at line 3 column 5"},
      {"{\n  \"a\" \"b\\\"c\"\n}", kFileJsonLimits, "expected `:` at line 2 column 7"},
      {"{\"a\": 1}\n\n  123", kFileJsonLimits, "trailing characters at line 3 column 3"},
      {"[\n{\"a\": null}\n  null]", kFileJsonLimits, "expected `,` or `]` at line 3 column 3"},
      // A token that may stand there but is malformed fails where it goes wrong.
      {"\"\\q\"", kFileJsonLimits, "invalid escape at line 1 column 3"},
      {"[\n \"a\\q\"]", kFileJsonLimits, "invalid escape at line 2 column 5"},
      {"{\"a\":\"b\x01\"}", kFileJsonLimits,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
      {"[\"abc", kFileJsonLimits, "EOF while parsing a string at line 1 column 5"},
      {"{\"abc", kFileJsonLimits, "EOF while parsing a string at line 1 column 5"},
      {"[01]", kFileJsonLimits, "expected `,` or `]` at line 1 column 3"},
      {"[1.]", kFileJsonLimits, "invalid number at line 1 column 4"},
      {"1.", kFileJsonLimits, "EOF while parsing a value at line 1 column 2"},
      // A fault at a token that starts within the bound and runs past it is
      // still the first; a token cut by the bound with nothing wrong before
      // it leaves the size.
      {"{\"a\" \"bcdefgh\"}", {8, 4}, "expected `:` at line 1 column 6"},
      {"[1 \"abcdefgh\"]", {8, 4}, "expected `,` or `]` at line 1 column 4"},
      {"{} true", {5, 4}, "trailing characters at line 1 column 4"},
      {"[1, 2 null]", {8, 4}, "expected `,` or `]` at line 1 column 7"},
      {"[1, \"abcdefgh\"]", {8, 4}, "JSON text larger than 8 bytes"},
      {"[1, 12345678]", {6, 4}, "JSON text larger than 6 bytes"},
      {"[1, true]", {6, 4}, "JSON text larger than 6 bytes"},
      {"[1, 1.5]", {6, 4}, "JSON text larger than 6 bytes"},
      {"[1e400]", {6, 4}, "number out of range at line 1 column 6"},
      {"[1e4000]", {6, 4}, "JSON text larger than 6 bytes"},
  };
  // Every case must fail, and the exact error text must match.
  for (const Case& c : cases) {
    const auto read = read_json(c.text, c.limits);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

// "[1, 2, 3]" is 9 bytes and exceeds 8, while the unspaced "[1,2,3]" is 7 bytes and fits.
TEST(ReadJson, SizeIsBounded) {
  const auto read = read_json("[1, 2, 3]", {8, 4});
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "JSON text larger than 8 bytes");
  EXPECT_TRUE(read_json("[1,2,3]", {8, 4}).has_value());
}

// The size bound is inclusive. A quoted string of max_bytes - 2 letters is exactly 1048576 bytes
// and is read, one more letter is refused, and a bound of 0 refuses even "0".
TEST(ReadJson, ATextOfExactlyTheBoundIsReadAndOneByteMoreIsNot) {
  struct Case {
    std::string text;
    JsonLimits limits;
    std::string error;  // empty when the text is read
  };
  const std::vector<Case> cases = {
      {"[1,2,3]", {7, 4}, ""},
      {"[1,2,3]", {6, 4}, "JSON text larger than 6 bytes"},
      // Trailing blanks count towards the size.
      {"[1,2,3] ", {8, 4}, ""},
      {"[1,2,3]  ", {8, 4}, "JSON text larger than 8 bytes"},
      {"\"" + std::string(kFileJsonLimits.max_bytes - 2, 'a') + "\"", kFileJsonLimits, ""},
      {"\"" + std::string(kFileJsonLimits.max_bytes - 1, 'a') + "\"", kFileJsonLimits,
       "JSON text larger than 1048576 bytes"},
      {"0", {0, 4}, "JSON text larger than 0 bytes"},
  };
  for (const Case& c : cases) {
    // The trace is cut to 20 characters because some texts are a mebibyte long.
    SCOPED_TRACE(c.text.substr(0, 20) + " within " + std::to_string(c.limits.max_bytes));
    const auto read = read_json(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

// Depth counts open arrays and objects at once, so a bound of 0 still admits a scalar. {"a":[{}]}
// reaches 3 through object, array, object.
TEST(ReadJson, NestingOfExactlyTheBoundIsReadAndOneLevelMoreIsNot) {
  struct Case {
    std::string text;
    std::size_t max_depth;
    std::string error;  // before its position; empty when the text is read
  };
  const std::vector<Case> cases = {
      {"1", 0, ""},
      {"[]", 0, "nesting deeper than 0 levels"},
      {"{\"a\":[{}]}", 3, ""},
      {"{\"a\":[{}]}", 2, "nesting deeper than 2 levels"},
      // Closed levels do not add up.
      {"[[],[],[[]]]", 3, ""},
      {"[[],[],[[]]]", 2, "nesting deeper than 2 levels"},
      {nested(kFileJsonLimits.max_depth), kFileJsonLimits.max_depth, ""},
      {nested(kFileJsonLimits.max_depth + 1), kFileJsonLimits.max_depth,
       "nesting deeper than 128 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20) + " within " + std::to_string(c.max_depth));
    // The byte bound of 1 << 20 is far above every text here, so only depth can fail. The column
    // varies per case, so only the prefix of the message is compared.
    const auto read = read_json(c.text, {1 << 20, c.max_depth});
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_TRUE(read.error().starts_with(c.error + " at line 1 column ")) << read.error();
    }
  }
}

// With a depth bound of 3, a value at the fourth level becomes the marker, e.g. in
// {"a":[[[1,...]]]} the innermost array under "a" is level 4 and is replaced. Siblings at legal
// depths are kept, and `pruned` reports whether any replacement happened.
TEST(ReadJsonPruned, ValuesPastTheBoundStandAsTooDeepAndTheRestIsKept) {
  const JsonLimits limits{1 << 20, 3};
  struct Case {
    std::string text;
    std::string read;  // written back, the marker as "<deep>"
    bool pruned;
  };
  const std::vector<Case> cases = {
      {R"({"a":[[1]],"b":2})", R"({"a":[[1]],"b":2})", false},
      {R"({"a":[[[1,{"x":[]}]]],"b":2})", R"({"a":[[<deep>]],"b":2})", true},
      {R"({"a":[[{}],[[]],[[[[]]]]],"b":[]})", R"({"a":[[<deep>],[<deep>],[<deep>]],"b":[]})",
       true},
      {R"([[["s"]],[[{"k":"v"}]]])", R"([[["s"]],[[<deep>]]])", true},
      {"[[[" + nested(200000) + "]]]", "[[[<deep>]]]", true},
  };
  for (const auto& c : cases) {
    auto read = read_json_pruned(c.text, limits);
    ASSERT_TRUE(read) << c.text.substr(0, 40) << ": " << read.error();
    EXPECT_EQ(read->pruned, c.pruned) << c.text.substr(0, 40);
    std::string written = read->value.dump();
    // The marker's dumped text is swapped for "<deep>" so the expected strings stay readable.
    const std::string marker = too_deep_marker().dump();
    for (auto at = written.find(marker); at != std::string::npos; at = written.find(marker, at)) {
      written.replace(at, marker.size(), "<deep>");
    }
    EXPECT_EQ(written, c.read) << c.text.substr(0, 40);
  }
  // Everything else the reader refuses it still refuses, with the same words.
  for (const std::string& text :
       {"[[[[[1]]]]] x"s, "[[[[\0]]]]"s, R"([[[[["\ud800"]]]]])"s, "[[[[[1,]]]]]"s,
        "[[[[[1 true]]]]]"s, std::string(1 << 20, ' ') + "1"}) {
    // The plain reader gets depth 100 so that depth is not a fault for it. The last text is 1 <<
    // 20 blanks plus "1", one byte over the bound.
    auto pruned = read_json_pruned(text, limits);
    auto whole = read_json(text, JsonLimits{limits.max_bytes, 100});
    ASSERT_FALSE(pruned) << text.substr(0, 20);
    ASSERT_FALSE(whole) << text.substr(0, 20);
    EXPECT_EQ(pruned.error(), whole.error());
  }
}

// is_too_deep is true for the marker itself and false for every shallow, ordinary text. This
// includes an object with "bytes" and "subtype" keys and the bare number 125.
TEST(ReadJsonPruned, NoTextGivesTheMarker) {
  EXPECT_TRUE(is_too_deep(too_deep_marker()));
  for (const char* text : {"null", "{}", "[]", "\"\"", R"({"bytes":[],"subtype":125})", "125"}) {
    auto read = read_json_pruned(text, JsonLimits{64, 4});
    ASSERT_TRUE(read) << text;
    EXPECT_FALSE(is_too_deep(read->value)) << text;
    EXPECT_FALSE(read->pruned) << text;
  }
}

// json_depth stops counting at its second argument. Here [1, {"a": [[]]}, []] reaches 4 through
// array, object, array, array.
TEST(JsonDepth, CountsWithoutRecursion) {
  EXPECT_EQ(json_depth(nlohmann::json(1), 100), 0u);
  EXPECT_EQ(json_depth(nlohmann::json::array(), 100), 1u);
  EXPECT_EQ(json_depth(*read_json("[1, {\"a\": [[]]}, []]", kFileJsonLimits), 100), 4u);
  // Built by hand, deeper than any reader would let through.
  nlohmann::json deep = nlohmann::json::array();
  // The starting empty array plus 100000 wrappings gives 100001 levels. The cap of 50 stops the
  // count early, and a large cap counts every level.
  for (int i = 0; i < 100000; ++i) deep = nlohmann::json::array({std::move(deep)});
  EXPECT_EQ(json_depth(deep, 50), 50u);
  EXPECT_EQ(json_depth(deep, 1000000), 100001u);
}

}  // namespace
}  // namespace shell
