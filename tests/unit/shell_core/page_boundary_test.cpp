/*
 * Tests the page-trust rules: which pages an AccessTable covers, whether a page matches the origin
 * the engine reports for it, how long addresses are cut for display, and when download_verdict
 * offers or refuses a download. Each verdict is either the page origin or a refusal sentence
 * naming the URL, the window and the reason.
 */
#include "shell/core/page_boundary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>

namespace {

using namespace shell;

constexpr const char* kApp = "http://127.0.0.1:47811";

// open_external is allowed in "main" and in any window matching "child-*", under both a local
// context and the kApp URL. local_runner_status is allowed only in "main" under kApp.
AccessTable table() {
  AccessTable t;
  t.allowed["open_external"] = {
      {.windows = {"child-*", "main"}, .context = {.local = true}},
      {.windows = {"child-*", "main"}, .context = {.local = false, .url = kApp}}};
  t.allowed["local_runner_status"] = {
      {.windows = {"main"}, .context = {.local = false, .url = kApp}}};
  return t;
}

TEST(PageBoundary, TrustedPagesAreThoseTheTableCovers) {
  const auto t = table();
  // A page's own navigation that turns into a download is offered exactly
  // when the table covers the page in its window.
  const auto trusted_page = [](const AccessTable& t, const char* window, const char* url) {
    // A top-level navigation to the page's own URL, with page_origin set to kApp, is offered only
    // if the page itself is covered.
    return download_verdict(t, {.window = window,
                                .page_url = url,
                                .download_url = url,
                                .from_top_navigation = true,
                                .page_origin = kApp})
        .has_value();
  };
  EXPECT_TRUE(trusted_page(t, "main", "http://127.0.0.1:47811/desktop?x#y"));
  // "child-9f" is covered through the "child-*" pattern. The failing cases differ from a covered
  // page only in host, scheme, window label or URL syntax.
  EXPECT_TRUE(trusted_page(t, "child-9f", "http://127.0.0.1:47811/a"));
  EXPECT_TRUE(trusted_page(t, "main", "korvo-app://localhost/"));
  EXPECT_FALSE(trusted_page(t, "main", "http://127.0.0.2:47811/desktop"));
  EXPECT_FALSE(trusted_page(t, "main", "https://127.0.0.1:47811/"));
  EXPECT_FALSE(trusted_page(t, "other", "http://127.0.0.1:47811/"));
  EXPECT_FALSE(trusted_page(t, "main", "not a url"));
}

TEST(PageBoundary, TheEnginesOriginMustBeTheAddresssOwn) {
  // Each tuple holds the origin the engine reports, the page URL, and whether they match. The
  // second case shows that scheme and host compare without regard to case and that port 443
  // matches an https origin with no port. "null" and an absent origin never match.
  const std::tuple<std::optional<std::string>, const char*, bool> cases[] = {
      {"http://127.0.0.1:47811", "http://127.0.0.1:47811/desktop?q#f", true},
      {"https://x.example", "HTTPS://X.example:443/", true},
      {"null", "http://127.0.0.1:47811/desktop", false},
      {"http://127.0.0.2:47811", "http://127.0.0.1:47811/desktop", false},
      {std::nullopt, "http://127.0.0.1:47811/desktop", false},
      {"null", "about:blank", false},
      {"http://127.0.0.1:47811", "not a url", false},
  };
  for (const auto& [engine, url, same] : cases) {
    EXPECT_EQ(page_of_own_origin(page_context_of(url, engine)).has_value(), same) << url;
  }
}

TEST(PageBoundary, LongAddressesAreShownCut) {
  EXPECT_EQ(shown_address("data:,x"), "data:,x");
  // A 5 MiB address is cut to its first 200 bytes plus an ellipsis.
  const std::string long_one = "data:," + std::string(5 << 20, 'a');
  EXPECT_EQ(shown_address(long_one), long_one.substr(0, 200) + "…");
  // Never inside a character: "é" is two bytes, the cut falls between them.
  const std::string accented = "data:," + std::string(193, 'a') + "é" + std::string(10, 'b');
  EXPECT_EQ(shown_address(accented), accented.substr(0, 199) + "…");
  DownloadRequest request{"main", std::string(kApp) + "/desktop", long_one};
  request.page_origin = kApp;
  request.foreign_frames = true;
  auto verdict = download_verdict(table(), request);
  ASSERT_FALSE(verdict.has_value());
  // The refusal quotes the shortened address, so the message stays under 300 bytes.
  EXPECT_LT(verdict.error().size(), 300u);
}

TEST(PageBoundary, DownloadsOfferedOnlyForTheTrustedPagesOwn) {
  using Verdict = std::expected<std::string, std::string>;
  // Builds the expected refusal text for window "main" from a URL and a reason.
  auto refused = [](const char* url, const char* why) {
    return Verdict(
        std::unexpected(std::string("refused a download of ") + url + " in window main: " + why));
  };
  const std::string page = std::string(kApp) + "/desktop";
  struct Case {
    DownloadRequest request;
    Verdict verdict;
  };
  // The fourth positional field is from_top_navigation. Same-origin http and blob URLs and data:
  // URLs are offered. A blob of another origin or of "null" is refused. data: is refused once
  // foreign frames exist, because such a frame could have started it.
  const Case given[] = {
      {{"main", page, "http://127.0.0.1:47811/export.csv"}, kApp},
      {{"main", page, "blob:http://127.0.0.1:47811/5a1e"}, kApp},
      // The top document's own navigation may lead anywhere.
      {{"main", page, "https://files.example/x.zip", true}, kApp},
      {{"main", page, "blob:http://127.0.0.2:47811/5a1e"},
       refused("blob:http://127.0.0.2:47811/5a1e",
               "it was started by a document of another origin")},
      {{"main", page, "http://127.0.0.2:47811/x.desktop"},
       refused("http://127.0.0.2:47811/x.desktop",
               "it was started by a document of another origin")},
      {{"main", page, "blob:null/5a1e"},
       refused("blob:null/5a1e", "it was started by a document of another origin")},
      {{"main", page, "data:text/plain,x"}, kApp},
      {{.window = "main",
        .page_url = page,
        .download_url = "data:text/plain,x",
        .foreign_frames = true},
       refused("data:text/plain,x", "a frame of another origin could have started it")},
      // A frame's own link is judged by its address, whatever else is in the page.
      {{.window = "main",
        .page_url = page,
        .download_url = "blob:http://127.0.0.1:47811/5a1e",
        .foreign_frames = true},
       kApp},
      {{"main", "http://127.0.0.2:47811/top", "http://127.0.0.2:47811/x", true},
       refused("http://127.0.0.2:47811/x", "the page is of another origin")},
      {{"main", "about:blank", "http://127.0.0.1:47811/x"},
       refused("http://127.0.0.1:47811/x", "the page is of another origin")},
  };
  // Each request is copied so page_origin can be set to kApp before judging.
  for (auto [request, verdict] : given) {
    request.page_origin = kApp;
    EXPECT_EQ(download_verdict(table(), request), verdict) << request.download_url;
  }
  // The engine's word on the top document's origin decides, not its address.
  for (std::optional<std::string> engine :
       {std::optional<std::string>("null"), std::optional<std::string>("http://127.0.0.2:47811"),
        std::optional<std::string>()}) {
    DownloadRequest request{"main", page, "http://127.0.0.1:47811/x.csv", true, engine};
    EXPECT_EQ(download_verdict(table(), request),
              refused("http://127.0.0.1:47811/x.csv", "the page is of another origin"))
        << engine.value_or("(untold)");
  }
}

}  // namespace
