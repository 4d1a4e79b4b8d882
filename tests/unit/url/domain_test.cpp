// Domain to ASCII on current mapping data, the ASCII fallback and the order of
// the host checks.
#include <gtest/gtest.h>

#include <string>

#include "url/url.hpp"

namespace {

struct DomainCase {
  const char* input;
  const char* hostname;  // nullptr when parsing fails with `error`
  const char* error = nullptr;
};

class UrlDomain : public testing::TestWithParam<DomainCase> {};

TEST_P(UrlDomain, GivesTheHostOrTheError) {
  const DomainCase& c = GetParam();
  auto parsed = url::parse(c.input);
  if (c.hostname) {
    ASSERT_TRUE(parsed) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->hostname(), c.hostname) << c.input;
  } else {
    ASSERT_FALSE(parsed) << c.input << " gave " << parsed->href();
    EXPECT_EQ(parsed.error(), c.error) << c.input;
  }
}

constexpr const char* kIdn = "invalid international domain name";
constexpr const char* kChar = "invalid domain character";

INSTANTIATE_TEST_SUITE_P(
    MappingData, UrlDomain,
    testing::Values(
        // Capital sharp s maps to sharp s, which nontransitional processing keeps.
        DomainCase{"https://\xE1\xBA\x9E/", "xn--zca"},
        DomainCase{"https://fa\xC3\x9F.example/", "xn--fa-hia.example"},
        DomainCase{"https://\xCF\x82/", "xn--3xa"},
        // Late case pairs are mapped to their small letters.
        DomainCase{"https://\xD3\x80/", "xn--s5a"}, DomainCase{"https://\xE1\x82\xAC/", "xn--3kj"},
        DomainCase{"https://\xE2\x84\xB2/", "xn--73g"},
        DomainCase{"https://\xE2\x86\x83/", "xn--r5g"},
        // Letters new in Unicode 16.
        DomainCase{"https://\xE1\xB2\x89/", "xn--d4f"},
        DomainCase{"https://\xEA\x9F\x8B/", "xn--3na"},
        DomainCase{"https://\xEA\x9F\x9C/", "xn--dia"},
        // Format controls are ignored.
        DomainCase{"https://a\xE1\xA0\x8E"
                   "b/",
                   "ab"},
        DomainCase{"https://a\xE2\x81\xA1"
                   "b/",
                   "ab"},
        DomainCase{"https://a\xE2\x81\xA2"
                   "b/",
                   "ab"},
        DomainCase{"https://a\xE2\x81\xA3"
                   "b/",
                   "ab"},
        DomainCase{"https://a\xE3\x85\xA4"
                   "b/",
                   "ab"},
        // Without the STD3 rules, a mapping to ASCII punctuation stands.
        DomainCase{"https://\xE2\x91\xB4/", "(1)"},
        // Ignored all the way down to nothing.
        DomainCase{"https://\xC2\xAD/", nullptr, kIdn},
        DomainCase{"https://\xEF\xBF\xBD/", nullptr, kIdn},
        DomainCase{"https://%C3/", nullptr, kIdn}, DomainCase{"https://%C3%BC/", "xn--tda"}));

INSTANTIATE_TEST_SUITE_P(
    AsciiFallback, UrlDomain,
    testing::Values(DomainCase{"https://xn--/", "xn--"},
                    DomainCase{"http://a.b.c.xn--pokxncvks", "a.b.c.xn--pokxncvks"},
                    DomainCase{"https://xn--a/", "xn--a"},
                    DomainCase{"https://XN--A.Example/", "xn--a.example"},
                    DomainCase{"https://xn--abc-.example/", "xn--abc-.example"},
                    DomainCase{"https://0a.xn--4db/", "0a.xn--4db"},
                    DomainCase{"https://xn--tda.Example/", "xn--tda.example"},
                    DomainCase{"http://10.0.0.xn--pokxncvks/", "10.0.0.xn--pokxncvks"},
                    // The fallback still meets the forbidden code points.
                    DomainCase{"https://xn--a%7C/", nullptr, kChar},
                    DomainCase{"https://xn--a%25b/", nullptr, kChar},
                    // A domain with anything beyond ASCII has no fallback.
                    DomainCase{"https://\xC3\xBC.xn--/", nullptr, kIdn},
                    DomainCase{"https://\xC3\xBC.xn--abc-/", nullptr, kIdn},
                    DomainCase{"https://\xC3\xBC.xn--a/", nullptr, kIdn},
                    DomainCase{"https://xn--\xC3\xBC/", nullptr, kIdn},
                    DomainCase{"https://\xC3\xBC.xn--tda/", "xn--tda.xn--tda"}));

INSTANTIATE_TEST_SUITE_P(
    Validity, UrlDomain,
    testing::Values(
        // Forbidden code points are looked for after mapping and normalisation.
        DomainCase{"https://<\xCC\xB8/", "xn--gdh"}, DomainCase{"https://>\xCC\xB8/", "xn--hdh"},
        DomainCase{"https://\xE2\x89\xAE/", "xn--gdh"}, DomainCase{"https://a<b/", nullptr, kChar},
        DomainCase{"https://\xC3\xBC<b/", nullptr, kChar},
        // Joiners only where their context allows them.
        DomainCase{"https://\xD8\xA8\xE2\x80\x8C\xD8\xA8/", "xn--ngba799q"},
        DomainCase{"https://\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7/", "xn--11b2ezcw70k"},
        DomainCase{"https://a\xE2\x80\x8C"
                   "b/",
                   nullptr, kIdn},
        // A label may not start with a combining mark.
        DomainCase{"https://\xCC\x80"
                   "a/",
                   nullptr, kIdn},
        // In a bidi domain name every label keeps the bidi rules.
        DomainCase{"https://0a.\xD7\x90/", nullptr, kIdn},
        DomainCase{"https://a.\xD7\x90/", "a.xn--4db"},
        DomainCase{"https://\xD7\x90"
                   "a/",
                   nullptr, kIdn}));

// Punycode is quadratic in a label's length, so it stops at 1000 code points.
TEST(UrlDomainLength, LongLabelsStopAtAThousandCodePoints) {
  std::string label;
  for (int i = 0; i < 1000; ++i) label += "\xC3\xBC";
  auto fits = url::parse("https://" + label + ".example/");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->hostname().substr(0, 4), "xn--");
  auto too_long = url::parse("https://" + label + "\xC3\xBC.example/");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), kIdn);

  std::string digits(1200, 'a');
  auto ascii = url::parse("https://xn--" + digits + "/");
  ASSERT_TRUE(ascii) << ascii.error();
  EXPECT_EQ(ascii->hostname(), "xn--" + digits);
  auto mixed = url::parse("https://\xC3\xBC.xn--" + digits + "/");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), kIdn);
}

// Decoding stops at the same thousand code points as encoding. A domain all
// of ASCII is its own answer when UTS #46 refuses it, so a second label of
// U+00FC sends each one the long way.
TEST(UrlDomainLength, PunycodeLabelsDecodeToAtMostAThousandCodePoints) {
  struct Case {
    std::string label;  // after "xn--"
    bool read;
  };
  const Case cases[] = {
      // One thousand and one thousand and one times U+00FC.
      {"td" + std::string(1000, 'a'), true},
      {"td" + std::string(1001, 'a'), false},
      // 999 and 1000 basic code points, then U+00FC.
      {std::string(999, 'a') + "-ob6h", true},
      {std::string(1000, 'a') + "-8e6h", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label.size());
    auto parsed = url::parse("https://xn--" + c.label + ".\xC3\xBC/");
    if (c.read) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->hostname(), "xn--" + c.label + ".xn--tda");
    } else {
      ASSERT_FALSE(parsed) << parsed->href();
      EXPECT_EQ(parsed.error(), kIdn);
    }
  }
}

}  // namespace
