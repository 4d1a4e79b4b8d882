/*
 * Checks find_code_pair on raw query strings. Keys and values are form-decoded, with plus read as
 * a space and percent escapes decoded. The first pair whose decoded key is exactly code wins. A
 * key without = gives an empty value, and an invalid escape such as %zz is kept as written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/lib/deep_links.hpp"

namespace korvo {
namespace {

TEST(FindCodePair, FirstDecodedCodeKeyWins) {
  struct Case {
    std::string query;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"x=1", std::nullopt},
      {"code=abc", "abc"},
      {"code=first&code=second", "first"},
      {"x=1&code=a+b%2Bc", "a b+c"},
      {"co%64e=encoded-key", "encoded-key"},
      {"code", ""},
      {"Code=upper&codes=plural", std::nullopt},
      {"&&code=%zz", "%zz"},
  };
  for (const Case& c : cases) {
    auto pair = find_code_pair(c.query);
    if (!c.code) {
      EXPECT_FALSE(pair) << c.query;
      continue;
    }
    ASSERT_TRUE(pair) << c.query;
    EXPECT_EQ(pair->first, "code");
    EXPECT_EQ(pair->second, *c.code) << c.query;
  }
}

}  // namespace
}  // namespace korvo
