/*
 * Tests the pure helpers behind the app's windows. child_label maps the exact text of a path to a
 * "child-" label made of lowercase hex. The window-parameter builders give the main and child
 * windows their sizes, title, user agent and injected script. The last test checks the embedded
 * script file as shipped.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "src/lib/shared.hpp"
#include "src/lib/windows.hpp"

namespace korvo {
namespace {

TEST(ChildLabel, RootPathHasItsKnownLabel) {
  // Pins the label of the root path, so any change to how labels are derived fails here.
  EXPECT_EQ(child_label("/"), "child-cf1d3eb93fcb5a7a");
}

TEST(ChildLabel, SameTextSameLabelDifferentTextDifferentLabel) {
  EXPECT_EQ(child_label("/w1/tasks/t1"), child_label("/w1/tasks/t1"));
  // Both name the same address, but the label follows the text.
  EXPECT_NE(child_label("/a/../b"), child_label("/b"));
  // The query and the fragment are part of the text too, so each changes the label.
  EXPECT_NE(child_label("/b?x=1"), child_label("/b"));
  EXPECT_NE(child_label("/b#x"), child_label("/b"));
  EXPECT_NE(child_label(""), child_label("/"));
}

TEST(ChildLabel, LowerCaseHexWithoutLeadingZeros) {
  // At most 16 hex digits without leading zeros, that is up to 64 bits. The label is "child-" plus
  // 1 to 16 digits, hence 7 to 22 characters.
  const std::regex form("child-(0|[1-9a-f][0-9a-f]{0,15})");
  for (const std::string& path :
       std::vector<std::string>{"/", "/a", "/a/../b", "/b", "/w1/home", "/\xc3\xa9t\xc3\xa9",
                                "/x?y#z", std::string(200, 'p')}) {
    std::string label = child_label(path);
    EXPECT_TRUE(std::regex_match(label, form)) << label;
    EXPECT_GE(label.size(), 7u);
    EXPECT_LE(label.size(), 22u);
  }
}

TEST(WindowParams, MainAndChildWindows) {
  struct Case {
    shell::WindowParams params;
    std::string label;
    double width, height, min_width, min_height;
  };
  const Case cases[] = {
      {main_window_params("https://h.example/desktop"), "main", 1280, 820, 900, 600},
      {child_window_params("child-1", "https://h.example/x"), "child-1", 1180, 780, 700, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.params.label, c.label);
    EXPECT_EQ(c.params.title, "Korvo Staging");
    EXPECT_EQ(c.params.width, c.width);
    EXPECT_EQ(c.params.height, c.height);
    EXPECT_EQ(c.params.min_width, c.min_width);
    EXPECT_EQ(c.params.min_height, c.min_height);
    EXPECT_EQ(c.params.user_agent, DESKTOP_USER_AGENT);
    EXPECT_EQ(c.params.init_script, window_open_script());
  }
  EXPECT_EQ(main_window_params("https://h.example/desktop").url, "https://h.example/desktop");
  // Pins only the length of the user agent, not its text.
  EXPECT_EQ(DESKTOP_USER_AGENT.size(), 136u);
}

TEST(WindowOpenScript, ShipsAsTheFileInTheTree) {
  std::string_view script = window_open_script();
  ASSERT_FALSE(script.empty());
  // The shipped file starts and ends with a newline, and the embedding keeps both.
  EXPECT_EQ(script.front(), '\n');
  EXPECT_EQ(script.back(), '\n');
  EXPECT_NE(script.find("Korvo desktop open failed:"), std::string_view::npos);
}

}  // namespace
}  // namespace korvo
