/*
 * Tests `handle_notification_url`, which takes a parsed notification link and checks its `path`
 * query. It then navigates the main window to that path on the current base and shows the window.
 * `click` runs the handler on the shell loop and returns whether the link was claimed.
 * `main_navigations` drops the window's first navigation so that only the ones made by the test
 * remain. The cases cover valid, invalid and repeated paths, other hosts and schemes, a base read
 * at click time, a failing navigation, a missing window, a call from another thread, and the full
 * trip from a clicked toast through a second instance.
 */
#include <gtest/gtest.h>

#include "src/lib/commands.hpp"
#include "src/notifications/click.hpp"
#include "src/notifications/notifications.hpp"
#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

class NotificationClick : public ShellFixture {
 protected:
  bool click(const std::string& text) {
    auto link = url::parse(text);
    // A failed parse is reported here, but `*link` below still dereferences it, so every text
    // passed in must parse.
    EXPECT_TRUE(link) << text;
    bool handled = false;
    on_loop([&] { handled = handle_notification_url(handle(), *link); });
    return handled;
  }
  std::vector<std::string> main_navigations() {
    auto navigations = window("main")->navigations;
    // The first entry is the window's own initial navigation, which no test caused.
    navigations.erase(navigations.begin());
    return navigations;
  }
};

TEST_F(NotificationClick, Cases) {
  struct Case {
    std::string link;
    bool handled;
    std::optional<std::string> navigated;  // path on the base origin
    bool shown;
  };
  // Only the first `path` parameter counts. For the repeated `/w1` then `/w2` link the window goes
  // to `/w1/home`, and a bad first value blocks a good second one. An invalid path is still
  // claimed (`handled`), but the window neither navigates nor shows. The host must be exactly
  // `notification` in lower case and the scheme must match.
  const Case cases[] = {
      {"korvo-staging://notification", true, std::nullopt, true},
      {"korvo-staging://notification?path=%2Fw1%2Fhome", true, "/w1/home", true},
      {"korvo-staging://notification?path=/w1/tasks/t-2", true, "/w1/tasks/t-2", true},
      {"korvo-staging://notification?path=bad", true, std::nullopt, false},
      {"korvo-staging://notification?path=", true, std::nullopt, false},
      {"korvo-staging://notification?path=x%2Fw1%2Ftasks%2Ft1", true, std::nullopt, false},
      {"korvo-staging://notification?x=1", true, std::nullopt, true},
      {"korvo-staging://notification?path=%2Fw1%2Fhome&path=%2Fw2%2Fhome", true, "/w1/home", true},
      {"korvo-staging://notification?path=bad&path=%2Fw2%2Fhome", true, std::nullopt, false},
      {"korvo-staging://auth?code=1", false, std::nullopt, false},
      {"korvo-staging://NOTIFICATION?path=%2Fw1%2Fhome", false, std::nullopt, false},
      {"https://notification/?path=%2Fw1%2Fhome", false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // Hiding the window before each case makes `main_shown()` reflect only that case's click.
    hide_main();
    auto before = main_navigations().size();
    EXPECT_EQ(click(c.link), c.handled) << c.link;
    auto navigations = main_navigations();
    if (c.navigated) {
      ASSERT_EQ(navigations.size(), before + 1) << c.link;
      EXPECT_EQ(navigations.back(), std::string(BASE) + *c.navigated) << c.link;
    } else {
      EXPECT_EQ(navigations.size(), before) << c.link;
    }
    EXPECT_EQ(main_shown(), c.shown) << c.link;
  }
}

TEST_F(NotificationClick, TheBaseInForceAtTheClickCounts) {
  ::setenv("KORVO_DESKTOP_URL", "https://other.example:8443/app", 1);
  click("korvo-staging://notification?path=%2Fw1%2Fhome");
  // The base's own `/app` path is dropped: the task path goes on the origin, and the port is kept.
  EXPECT_EQ(main_navigations(), std::vector<std::string>{"https://other.example:8443/w1/home"});
  ::setenv("KORVO_DESKTOP_URL", "not a url", 1);
  hide_main();
  // When the base does not parse at click time, the link is still claimed, but nothing navigates
  // and the window stays hidden.
  EXPECT_TRUE(click("korvo-staging://notification?path=%2Fw1%2Fhome"));
  // The one navigation counted is the earlier click's, so the second click added none.
  EXPECT_EQ(main_navigations().size(), 1u);
  EXPECT_FALSE(main_shown());
}

TEST_F(NotificationClick, AFailedNavigationIsReportedAndTheWindowStillShown) {
  hide_main();
  backend().fail("navigate", "load refused", "main");
  testing::internal::CaptureStderr();
  click("korvo-staging://notification?path=%2Fw1%2Fhome");
  // A refused navigation is written to stderr with this prefix, and the window is shown anyway.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "failed to open notification task: load refused\n");
  EXPECT_TRUE(main_shown());
}

TEST_F(NotificationClick, WithoutAMainWindowNothingHappens) {
  close_main();
  // With the main window closed, the link is still claimed and no window is created.
  EXPECT_TRUE(click("korvo-staging://notification?path=%2Fw1%2Fhome"));
  EXPECT_FALSE(window("main"));
}

TEST_F(NotificationClick, AClickOffTheMainThreadNavigatesThere) {
  hide_main();
  auto link = url::parse("korvo-staging://notification?path=%2Fw1%2Fhome");
  ASSERT_TRUE(link);
  // Called directly rather than through `on_loop`, so the work is handed to the main thread. The
  // test must poll for the result.
  EXPECT_TRUE(handle_notification_url(handle(), *link));
  ASSERT_TRUE(backend().wait_until([&] { return main_shown(); }, BOUND));
  EXPECT_EQ(main_navigations(), std::vector<std::string>{std::string(BASE) + "/w1/home"});
}

// The whole way: the toast's click opens its launch URL, the desktop starts
// the program with it, and the running one takes it over.
TEST_F(NotificationClick, AClickedToastBringsItsTaskForward) {
  // The fake process runner stands in for the desktop opener. A launch whose only argument is a
  // notification link is passed to `on_second_instance` on the main thread, as a second program
  // start would be.
  backend().set_process_result([this](const std::vector<std::string>& argv) {
    if (argv.size() == 2 && argv[1].starts_with("korvo-staging:")) {
      (void)handle().run_on_main_thread([this, link = argv[1]] {
        on_second_instance(handle(), {"/opt/korvo/korvo-staging", link}, "/");
      });
    }
    return shell::ProcessExit{0u, std::nullopt};
  });
  auto sent =
      run_task(desktop_notification_send(handle(), "Task done", "t-2 finished", "/w1/tasks/t-2"));
  // A null reply means the send succeeded and a toast was posted.
  ASSERT_EQ(sent, shell::Reply(nullptr));
  hide_main();
  backend().click_notification(0);
  ASSERT_TRUE(backend().wait_until([&] { return main_shown(); }, BOUND));
  EXPECT_EQ(main_navigations(), std::vector<std::string>{std::string(BASE) + "/w1/tasks/t-2"});
}

}  // namespace
}  // namespace korvo::test
