/*
 * Tests parse_semver and compare_semver. Parsing yields the major, minor and patch numbers plus
 * the pre-release text, with build metadata dropped. Every refused text gives the same quoted
 * error. Precedence is checked pairwise across a list in which each version ranks strictly below
 * the next.
 */
#include <gtest/gtest.h>

#include "shell/facilities/updater/updater_version.hpp"

namespace {

using shell::compare_semver;
using shell::parse_semver;

TEST(SemVer, ParsesReleasesPreReleasesAndDropsBuildMetadata) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
  };
  // 18446744073709551615 is 2^64−1, the largest std::uint64_t; one more is among the refused
  // texts.
  const Case cases[] = {
      {"0.0.14", 0, 0, 14, ""},
      {"1.4.0", 1, 4, 0, ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1"},
      {"1.0.0-x-y.0", 1, 0, 0, "x-y.0"},
      {"1.0.0+build.5", 1, 0, 0, ""},
      {"1.0.0-rc.1+sha.0a1", 1, 0, 0, "rc.1"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto v = parse_semver(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre, c.pre) << c.text;
  }
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  // Refused texts include leading zeros in numbers and in numeric pre-release parts, empty
  // identifiers, an underscore, a leading space or sign, and overflow.
  for (const char* text : {"", "1", "1.4", "1.4.0.0", "v1.4.0", "01.4.0", "1.04.0", "1.4.00",
                           "1.4.0-", "1.4.0-01", "1.4.0-a..b", "1.4.0+", "1.4.0-a_b", " 1.4.0",
                           "-1.4.0", "18446744073709551616.0.0", "1.4.x"}) {
    const auto v = parse_semver(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), "\"" + std::string(text) + "\" is not a semantic version");
  }
}

TEST(SemVer, PrecedenceFollowsTheStandardOrder) {
  // Each strictly below the next.
  const char* order[] = {"0.0.13",
                         "0.0.14-rc.1",
                         "0.0.14",
                         "0.1.0",
                         "1.0.0-alpha",
                         "1.0.0-alpha.1",
                         "1.0.0-alpha.beta",
                         "1.0.0-beta",
                         "1.0.0-beta.2",
                         "1.0.0-beta.11",
                         "1.0.0-rc.1",
                         "1.0.0",
                         "1.4.0",
                         "1.10.0",
                         "2.0.0"};
  // Every ordered pair is compared, including each version with itself. i <=> j on the list
  // positions gives the expected order, so beta.2 must rank below beta.11 because those parts
  // compare as numbers.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    for (std::size_t j = 0; j < std::size(order); ++j) {
      const auto a = parse_semver(order[i]);
      const auto b = parse_semver(order[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_semver(*a, *b), i <=> j) << order[i] << " vs " << order[j];
    }
  }
}

// Two versions that differ only after '+' compare equal.
TEST(SemVer, BuildMetadataTakesNoPartInPrecedence) {
  EXPECT_EQ(compare_semver(*parse_semver("1.4.0+a"), *parse_semver("1.4.0+b")),
            std::strong_ordering::equal);
}

}  // namespace
