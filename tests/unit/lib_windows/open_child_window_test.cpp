/*
 * Tests the open_child_window command. An app-relative path is appended to the base to open a
 * child window labelled by child_label of the path text. A repeated path only focuses the existing
 * window. A bad path, an unparsable base or a failed creation becomes the reply. window_count
 * includes the main window, so one child makes two.
 */
#include <gtest/gtest.h>

#include "src/lib/commands.hpp"
#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

class OpenChildWindow : public ShellFixture {
 protected:
  shell::Reply open(const std::string& path) {
    return call_inline("open_child_window",
                       [path](shell::Invoke call) { open_child_window(std::move(call), path); });
  }
  // Counts every window the backend holds, the main window included.
  std::size_t window_count() { return backend().window_labels().size(); }
};

TEST_F(OpenChildWindow, OpensTheBaseFollowedByThePath) {
  ASSERT_EQ(open("/"), shell::Reply(nullptr));
  // The root path's label, as pinned in the label tests.
  auto child = window("child-cf1d3eb93fcb5a7a");
  ASSERT_TRUE(child);
  // Base plus path, so the root path gives a trailing slash.
  EXPECT_EQ(child->url, "https://staging.korvo.example/");
  EXPECT_EQ(child->params.title, "Korvo Staging");
  EXPECT_EQ(child->params.width, 1180);
  EXPECT_EQ(child->params.height, 780);
  EXPECT_EQ(child->params.min_width, 700);
  EXPECT_EQ(child->params.min_height, 500);
  EXPECT_EQ(child->params.user_agent, DESKTOP_USER_AGENT);
  EXPECT_EQ(child->params.init_script, window_open_script());
}

TEST_F(OpenChildWindow, QueryAndFragmentBelongToAddressAndLabel) {
  ASSERT_EQ(open("/w1/tasks/t1?tab=log#end"), shell::Reply(nullptr));
  auto child = window(child_label("/w1/tasks/t1?tab=log#end"));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->url, "https://staging.korvo.example/w1/tasks/t1?tab=log#end");
}

TEST_F(OpenChildWindow, ASecondRequestOnlyFocusesTheWindow) {
  ASSERT_EQ(open("/w1/home"), shell::Reply(nullptr));
  std::string label = child_label("/w1/home");
  // The user goes elsewhere in it, minimises it and works in the main window.
  backend().set_window_state(label, [](WindowRecord& w) {
    w.url = "https://staging.korvo.example/w2/home";
    w.minimized = true;
    w.focused = false;
  });
  // Copied so the second request's effect can be measured against it.
  auto before = *window(label);

  ASSERT_EQ(open("/w1/home"), shell::Reply(nullptr));
  auto after = *window(label);
  EXPECT_EQ(window_count(), 2u);
  // Only one focus request is added. There is no new window and no navigation, and the user's
  // address and minimised state are kept.
  EXPECT_EQ(after.focus_requests, before.focus_requests + 1);
  EXPECT_EQ(after.navigations, before.navigations);
  EXPECT_EQ(after.url, "https://staging.korvo.example/w2/home");
  EXPECT_TRUE(after.minimized);
}

TEST_F(OpenChildWindow, AFailedFocusRequestIsIgnored) {
  ASSERT_EQ(open("/w1/home"), shell::Reply(nullptr));
  // Focusing that label fails, yet the reply is still success.
  backend().fail("focus", "focus refused", child_label("/w1/home"));
  EXPECT_EQ(open("/w1/home"), shell::Reply(nullptr));
}

TEST_F(OpenChildWindow, TwoTextsForOneAddressAreTwoWindows) {
  ASSERT_EQ(open("/a/../b"), shell::Reply(nullptr));
  ASSERT_EQ(open("/b"), shell::Reply(nullptr));
  // The main window plus two children. Both children load the same address because the parser
  // resolves the dot segment, but their labels differ.
  EXPECT_EQ(window_count(), 3u);
  EXPECT_EQ(window(child_label("/a/../b"))->url, "https://staging.korvo.example/b");
  EXPECT_EQ(window(child_label("/b"))->url, "https://staging.korvo.example/b");
}

TEST_F(OpenChildWindow, OnlyAppRelativePaths) {
  // Empty, relative, protocol-relative and absolute addresses are refused before any window is
  // made.
  for (std::string path : {"", "w1/home", "//evil.example/x", "https://evil.example/"}) {
    EXPECT_EQ(open(path), shell::Reply(std::unexpected("path must be app-relative"))) << path;
  }
  EXPECT_EQ(window_count(), 1u);
}

TEST_F(OpenChildWindow, ABaseThatDoesNotParse) {
  ::setenv("KORVO_DESKTOP_URL", "no scheme here", 1);
  EXPECT_EQ(open("/w1/home"), shell::Reply(std::unexpected("relative URL without a base")));
  EXPECT_EQ(window_count(), 1u);
}

TEST_F(OpenChildWindow, ACreationFailureIsTheReply) {
  // Every window creation fails with this message, which becomes the reply unchanged.
  backend().fail("create_window", "no display");
  EXPECT_EQ(open("/w1/home"), shell::Reply(std::unexpected("no display")));
}

TEST_F(OpenChildWindow, AClosedWindowOpensAgainUnderItsLabel) {
  ASSERT_EQ(open("/w1/home"), shell::Reply(nullptr));
  // Closing removes the record, so the next request creates a fresh window instead of focusing.
  backend().request_close(child_label("/w1/home"));
  ASSERT_FALSE(window(child_label("/w1/home")));
  ASSERT_EQ(open("/w1/home"), shell::Reply(nullptr));
  // The fresh window has only its initial navigation.
  EXPECT_EQ(window(child_label("/w1/home"))->navigations,
            std::vector<std::string>{"https://staging.korvo.example/w1/home"});
}

TEST_F(OpenChildWindow, TheMainWindowHasItsOwnParameters) {
  auto main = window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, "https://staging.korvo.example/desktop");
  EXPECT_EQ(main->params.width, 1280);
  EXPECT_EQ(main->params.height, 820);
  EXPECT_EQ(main->params.min_width, 900);
  EXPECT_EQ(main->params.min_height, 600);
  EXPECT_EQ(main->params.init_script, window_open_script());
}

}  // namespace
}  // namespace korvo::test
