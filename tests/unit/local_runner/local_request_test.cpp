/*
 * Tests the checks on a local-run request: the workspace id layout, the fixed unsupported-platform
 * sentence, and validate_local_request. The case table shows that validate_local_request checks
 * the base URL first, then the window label, then the window's page URL together with the
 * document's origin, and then the workspace id. It returns the first failure's text. The page URL
 * is fetched through a callback, so each case also records whether the checks got far enough to
 * call it.
 */
#include "src/local_runner/local_request.hpp"

#include <gtest/gtest.h>

#include "url/url.hpp"

namespace korvo {
namespace {

// The cases require five hyphen-separated hex groups in either letter case. Braces, an underscore,
// no hyphens, one digit too many or too few, a shifted hyphen, bytes outside ASCII in the last
// group and the empty string all fail.
TEST(WorkspaceId, Layout) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"0A1B2C3D-EEEE-FFFF-ABCD-0123456789AB", true},
      {"0a1B2c3D-eEeE-fFfF-aBcD-0123456789ab", true},
      {"zzzzzzzz-0000-0000-0000-000000000000", false},
      {"00000000_0000-0000-0000-000000000000", false},
      {"{00000000-0000-0000-0000-0000000000}", false},
      {"00000000000000000000000000000000", false},
      {"00000000-0000-0000-0000-00000000000\xc3", false},
      {"00000000-0000-0000-0000-0000000000\xc3\xa9", false},
      {"00000000-0000-0000-0000-0000000000000", false},
      {"00000000-0000-0000-0000-00000000000", false},
      {"000000000-000-0000-0000-000000000000", false},
      {"", false},
  };
  // Streaming the id names the failing case in the report.
  for (const auto& c : cases) EXPECT_EQ(is_workspace_id(c.id), c.valid) << c.id;
}

TEST(UnsupportedPlatformMessage, IsTheFixedSentence) {
  EXPECT_EQ(UNSUPPORTED_PLATFORM_MESSAGE.size(), 100u);
  EXPECT_EQ(UNSUPPORTED_PLATFORM_MESSAGE,
            "Local execution requires macOS 13.5 or later, or Linux. Cloud execution is available "
            "on this device.");
}

constexpr std::string_view WS = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view BASE = "https://staging.korvo.example";

// A bad earlier field hides bad later ones, as in the first row, where label, page and workspace
// are all bad but only the base URL error comes back.
TEST(ValidateLocalRequest, ChecksInOrder) {
  struct Case {
    std::string base;
    std::string label;
    std::expected<std::string, std::string> page;
    std::string workspace;
    std::optional<std::string> error;  // nothing: passes
    // True when validate_local_request must call the page callback. False means it failed on the
    // base URL or the label first.
    bool asks_url;
    // The calling document's origin; by default its URL's own.
    std::optional<std::string> origin = std::nullopt;
  };
  // The label, page and origin stages all fail with this same text, so only asks_url tells the
  // label stage (false) apart from the later ones (true).
  const std::string main_only(MAIN_WINDOW_ONLY_MESSAGE);
  const std::string ok_url = "https://staging.korvo.example/app/w/1";
  // Builds a failed page lookup. As the "window not found" row shows, its text comes back
  // unchanged as the validation error.
  const auto fail = [](std::string text) {
    return std::expected<std::string, std::string>(std::unexpect, std::move(text));
  };
  // Rows with ":443" pass while ":8443" and "http" fail, so base and page are compared by origin
  // with default ports folded, not as strings.
  const Case cases[] = {
      // The base URL is looked at before anything else.
      {"", "child-1", fail("gone"), "bad", "relative URL without a base", false},
      {"https://", "main", ok_url, std::string(WS), "empty host", false},
      {"https://exa mple", "main", ok_url, std::string(WS), "invalid domain character", false},
      {"http://example:99999", "main", ok_url, std::string(WS), "invalid port number", false},
      // Then the label, before the page's URL.
      {std::string(BASE), "child-1", fail("gone"), "bad", main_only, false},
      {std::string(BASE), "Main", ok_url, std::string(WS), main_only, false},
      {std::string(BASE), "main ", ok_url, std::string(WS), main_only, false},
      // Then the window's URL, before the workspace id.
      {std::string(BASE), "main", fail("window not found"), "bad", "window not found", true},
      {std::string(BASE), "main", "https://other.example/", "bad", main_only, true},
      {std::string(BASE), "main", "http://staging.korvo.example/", std::string(WS), main_only,
       true},
      {std::string(BASE), "main", "https://staging.korvo.example:8443/", std::string(WS), main_only,
       true},
      {std::string(BASE), "main", "about:blank", std::string(WS), main_only, true},
      {std::string(BASE), "main", "not a url", std::string(WS), main_only, true},
      {std::string(BASE), "main", "https://staging.korvo.example:443/x", "bad", "Invalid workspace",
       true},
      {std::string(BASE), "main", ok_url, "", "Invalid workspace", true},
      {std::string(BASE), "main", ok_url, std::string(WS), std::nullopt, true},
      {"https://staging.korvo.example:443", "main", ok_url, std::string(WS), std::nullopt, true},
      // Opaque origins match nothing, not even each other.
      {"file:///tmp/x", "main", "file:///tmp/x", std::string(WS), main_only, true},
      // The document must be of its URL's own origin: a sandboxed one at a
      // trusted URL is of an opaque origin, an inheriting one of another.
      {std::string(BASE), "main", ok_url, std::string(WS), main_only, true, "null"},
      {std::string(BASE), "main", ok_url, std::string(WS), main_only, true,
       "https://other.example"},
      {std::string(BASE), "main", ok_url, std::string(WS), main_only, true, ""},
      {std::string(BASE), "main", ok_url, "bad", main_only, true, "null"},
      {std::string(BASE), "main", "https://staging.korvo.example:443/x", std::string(WS),
       std::nullopt, true, std::string(BASE)},
  };
  for (const auto& c : cases) {
    bool asked = false;
    // Stays "null" unless the case gives an origin or the page is a URL that parses, so failed
    // pages and "not a url" keep "null".
    std::string origin = "null";
    if (c.origin) {
      origin = *c.origin;
    } else if (c.page) {
      if (auto parsed = url::parse(*c.page)) origin = url::origin(*parsed).serialize();
    }
    // The lambda sets asked, so a check that stops before the page stage leaves it false.
    auto result = validate_local_request(
        c.base, c.label,
        [&] {
          asked = true;
          return c.page;
        },
        origin, c.workspace);
    // ASSERT_FALSE returns from the whole test body, so error() is never read from a result that
    // succeeded.
    if (c.error) {
      ASSERT_FALSE(result) << c.base << " " << c.label;
      EXPECT_EQ(result.error(), *c.error) << c.base << " " << c.label << " " << c.workspace;
    } else {
      // gtest evaluates the streamed result.error() only when the expectation fails, that is, only
      // when result holds an error.
      EXPECT_TRUE(result) << c.base << " " << c.label << " " << result.error();
    }
    // Checked for every row, passing or failing, which is what pins the order of the stages.
    EXPECT_EQ(asked, c.asks_url) << c.base << " " << c.label;
  }
}

}  // namespace
}  // namespace korvo
