/*
 * Tests the UTF-8 helpers on small literal cases: lossy conversion, validity checking, counting
 * scalar values, and White_Space detection and trimming.
 */
#include "src/local_runner/text.hpp"

#include <gtest/gtest.h>

namespace korvo {
namespace {

// Per the cases, one bad byte gives one replacement, the encoded surrogate gives three, the
// truncated sequence one, and replacement bytes already present pass through unchanged.
TEST(Text, LossyUtf8ReplacesEachIllFormedSequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // an encoded surrogate
      {"\xe2\x82", "\xEF\xBF\xBD"},                              // a truncated sequence
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
  EXPECT_TRUE(is_utf8("caf\xc3\xa9 \xEF\xBF\xBD"));
  EXPECT_FALSE(is_utf8("a\xff"));
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));
}

TEST(Text, CountsScalarValuesNotBytes) {
  EXPECT_EQ(count_scalar_values(""), 0u);
  EXPECT_EQ(count_scalar_values("abc"), 3u);
  // Six bytes forming a four-byte and a two-byte sequence count as 2.
  EXPECT_EQ(count_scalar_values("\xF0\x9F\x98\x80\xC3\xA9"), 2u);
}

TEST(Text, WhiteSpaceIsTheUnicodeProperty) {
  EXPECT_TRUE(is_all_white_space(""));
  EXPECT_TRUE(is_all_white_space(" \t\n\u00a0\u2003\u3000\u0085"));
  EXPECT_FALSE(is_all_white_space(" \u200b "));  // zero width space is no White_Space
  // Only the ends are trimmed, and the inner space stays.
  EXPECT_EQ(trim_white_space("  a b\u3000 "), "a b");
  EXPECT_EQ(trim_white_space("\u2028x"), "x");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("x"), "x");
}

}  // namespace
}  // namespace korvo
