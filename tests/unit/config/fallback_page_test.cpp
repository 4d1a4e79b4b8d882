/*
 * Checks the single embedded fallback page. It must be stored compressed under /index.html, and
 * serve_local_page must inflate it to the expected HTML for any requested path. Missing or corrupt
 * assets must come back as error texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/deployment.hpp"
#include "config/local_page.hpp"
#include "context_fixture.hpp"

namespace {

// Builds the expected page from 34 lines, each followed by \r\n, the last one included. The
// redirect target is the built-in web origin plus /desktop, used both by the 3-second meta refresh
// and by the 3000 ms script timer.
std::string expected_page() {
  std::string target = std::string(korvo::deployment::web_origin()) + "/desktop";
  const std::vector<std::string> lines = {
      "<!doctype html>",
      "<html lang=\"en\">",
      "  <head>",
      "    <meta charset=\"utf-8\" />",
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1\" />",
      "    <title>Korvo Staging</title>",
      "    <!-- Fallback only: the real window is created by the shell's own code and loads the "
      "remote app.",
      "    If this page is ever shown, it redirects to production. -->",
      "    <meta http-equiv=\"refresh\" content=\"3; url=" + target + "\" />",
      "    <style>",
      "      html,",
      "      body {",
      "        height: 100%;",
      "        margin: 0;",
      "      }",
      "      body {",
      "        display: flex;",
      "        align-items: center;",
      "        justify-content: center;",
      "        font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif;",
      "        background-color: #0a0a0a;",
      "        color: #fafafa;",
      "      }",
      "    </style>",
      "  </head>",
      "  <body>",
      "    <p>Loading Korvo Staging&hellip;</p>",
      "    <script>",
      "      setTimeout(function () {",
      "        window.location.replace(\"" + target + "\");",
      "      }, 3000);",
      "    </script>",
      "  </body>",
      "</html>",
  };
  // The count catches a line added to or dropped from the list.
  EXPECT_EQ(lines.size(), 34u);
  std::string page;
  for (const auto& line : lines) page += line + "\r\n";
  return page;
}

TEST(FallbackPage, OneAssetUnderIndexHtml) {
  const auto& files = korvo::test::context().assets.files;
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->first, "/index.html");
}

TEST(FallbackPage, StoredCompressedAtLessThanHalfItsSize) {
  const auto& stored = korvo::test::context().assets.files.at("/index.html");
  // Twice the stored size must stay below the page size, so a 2000-byte page must be stored in
  // under 1000 bytes.
  EXPECT_LT(stored.size() * 2, expected_page().size());
}

TEST(FallbackPage, DecompressesToThePageOfTheBuiltInOrigin) {
  auto page = korvo::serve_local_page(korvo::test::context().assets, "/index.html");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(*page, expected_page());
}

TEST(FallbackPage, EveryLocalPathServesThePage) {
  const auto expected = expected_page();
  // The root, the asset name, unknown names, nested paths and script-like names all get the same
  // page.
  for (const char* path : {"/", "/index.html", "/anything", "/desktop/tasks/7", "/app.js"}) {
    auto page = korvo::serve_local_page(korvo::test::context().assets, path);
    ASSERT_TRUE(page.has_value()) << path << ": " << page.error();
    EXPECT_EQ(*page, expected) << path;
  }
}

TEST(FallbackPage, UnreadableAssetsAreReported) {
  shell::PageAssets empty;
  // With no assets the error names the requested path. With an undecodable asset it names
  // /index.html, the key that was read, whatever path was asked for.
  auto missing = korvo::serve_local_page(empty, "/");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no asset for /");

  shell::PageAssets broken;
  broken.files["/index.html"] = {0xff, 0xff, 0xff, 0xff};
  auto corrupt = korvo::serve_local_page(broken, "/");
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_TRUE(corrupt.error().starts_with("asset /index.html is unreadable: ")) << corrupt.error();
}

}  // namespace
