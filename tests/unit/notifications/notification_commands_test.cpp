/*
 * Tests `desktop_notification_send`, which checks the task path, resolves it against the desktop
 * base, and posts a toast only when no focused, visible, unminimized window already shows that
 * task. The toast's launch URL carries the path as an encoded query. `look_at` puts a window on an
 * address in a chosen state and unfocuses the others. `launch_url_of_last_toast` clicks the newest
 * toast and reads what the desktop opener received.
 */
#include <gtest/gtest.h>

#include "src/lib/commands.hpp"
#include "src/notifications/toast.hpp"
#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

class NotificationSend : public ShellFixture {
 protected:
  shell::Reply send(std::string title, std::string body, std::optional<std::string> task_path) {
    return run_task(desktop_notification_send(handle(), std::move(title), std::move(body),
                                              std::move(task_path)));
  }
  std::size_t shown() { return backend().notifications().size(); }

  // Puts `label` on `address` with the given state; every other window
  // loses the focus, as on a desktop.
  void look_at(const std::string& label, const std::string& address, bool focused = true,
               bool visible = true, bool minimized = false) {
    // Clearing focus from every window first means at most the labelled window is focused
    // afterwards.
    for (const auto& other : backend().window_labels()) {
      backend().set_window_state(other, [](WindowRecord& w) { w.focused = false; });
    }
    backend().set_window_state(label, [=](WindowRecord& w) {
      w.url = address;
      w.focused = focused;
      w.visible = visible;
      w.minimized = minimized;
    });
  }

  // Clicking the toast hands its launch URL to the desktop's opener.
  std::string launch_url_of_last_toast() {
    auto before = opened_targets().size();
    // The newest toast is the last one recorded; this assumes at least one toast exists.
    backend().click_notification(backend().notifications().size() - 1);
    // An empty string means no target was opened within `BOUND`.
    if (!backend().wait_until([&] { return opened_targets().size() > before; }, BOUND)) return {};
    return opened_targets().back();
  }
};

TEST_F(NotificationSend, WithoutTaskPathTheToastIsShown) {
  for (std::optional<std::string> none : {std::optional<std::string>()}) {
    ASSERT_EQ(send("Build finished", "All green", none), shell::Reply(nullptr));
  }
  auto toasts = backend().notifications();
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].title, "Build finished");
  EXPECT_EQ(toasts[0].body, "All green");
  // The app id, icon name and desktop entry all use the bundle identifier.
  EXPECT_EQ(toasts[0].app_id, program_context().settings.bundle_identifier);
  EXPECT_EQ(toasts[0].app_name, "Korvo Staging");
  EXPECT_EQ(toasts[0].icon_name, program_context().settings.bundle_identifier);
  EXPECT_EQ(toasts[0].desktop_entry, program_context().settings.bundle_identifier);
  // Without a task path, the launch URL has no query.
  EXPECT_EQ(launch_url_of_last_toast(), "korvo-staging://notification");
}

TEST_F(NotificationSend, AHomeTaskIsNeverInFront) {
  look_at("main", std::string(BASE) + "/w1/home");
  // A `/home` path never counts as in front: even with main focused on that page, the toast is
  // posted.
  ASSERT_EQ(send("t", "b", "/w1/home"), shell::Reply(nullptr));
  ASSERT_EQ(shown(), 1u);
  EXPECT_EQ(launch_url_of_last_toast(), "korvo-staging://notification?path=%2Fw1%2Fhome");
}

TEST_F(NotificationSend, ATaskInAFocusedWindowIsNotShown) {
  const std::string task = std::string(BASE) + "/w1/tasks/t1";
  // A trailing slash or slashes, a query or a fragment still count as the same task, so all five
  // addresses suppress the toast.
  for (std::string address : {task, task + "/", task + "//", task + "?tab=log", task + "#x"}) {
    look_at("main", address);
    EXPECT_EQ(send("t", "b", "/w1/tasks/t1"), shell::Reply(nullptr)) << address;
    EXPECT_EQ(shown(), 0u) << address;
  }
}

TEST_F(NotificationSend, ATaskInAFocusedChildWindowIsNotShown) {
  ASSERT_EQ(
      call_inline("open_child_window",
                  [](shell::Invoke call) { open_child_window(std::move(call), "/w1/tasks/t1"); }),
      shell::Reply(nullptr));
  // The in-front check covers child windows as well as main.
  look_at(child_label("/w1/tasks/t1"), std::string(BASE) + "/w1/tasks/t1");
  ASSERT_EQ(send("t", "b", "/w1/tasks/t1"), shell::Reply(nullptr));
  EXPECT_EQ(shown(), 0u);
}

TEST_F(NotificationSend, ATaskNotInFrontIsShown) {
  const std::string task = std::string(BASE) + "/w1/tasks/t1";
  struct Case {
    std::string why;
    std::string address;
    bool focused, visible, minimized;
  };
  // Each case differs from the focused task in exactly one respect: window state, port, scheme,
  // letter case of the id, another task, or an opaque page. Each one adds a toast.
  const Case cases[] = {
      {"minimized", task, true, true, true},
      {"hidden", task, true, false, false},
      {"unfocused", task, false, true, false},
      {"another port", "https://staging.korvo.example:8443/w1/tasks/t1", true, true, false},
      {"another scheme", "http://staging.korvo.example/w1/tasks/t1", true, true, false},
      {"another case", std::string(BASE) + "/w1/tasks/T1", true, true, false},
      {"another task", std::string(BASE) + "/w1/tasks/t2", true, true, false},
      {"an opaque page", "about:blank", true, true, false},
  };
  std::size_t expected = 0;
  for (const Case& c : cases) {
    look_at("main", c.address, c.focused, c.visible, c.minimized);
    EXPECT_EQ(send("t", "b", "/w1/tasks/t1"), shell::Reply(nullptr)) << c.why;
    EXPECT_EQ(shown(), ++expected) << c.why;
  }
}

TEST_F(NotificationSend, AWindowThatCannotBeAskedIsPassedOver) {
  look_at("main", std::string(BASE) + "/w1/tasks/t1");
  for (std::string query : {"current_url", "is_focused", "is_visible", "is_minimized"}) {
    // Faults are cleared each round so only one window query fails at a time.
    backend().clear_faults();
    backend().fail(query, "window gone", "main");
    // When any one of the four queries fails, the window is treated as not in front and the toast
    // is posted, so four rounds give four toasts.
    EXPECT_EQ(send("t", "b", "/w1/tasks/t1"), shell::Reply(nullptr)) << query;
  }
  EXPECT_EQ(shown(), 4u);
}

TEST_F(NotificationSend, InvalidTaskPathsAreRefusedBeforeAnything) {
  for (std::string path :
       {"", "w1/home", "/w1/home/", "/w1//tasks/t1", "/w1/Home", "/w 1/home", "/w1/tasks/t1/x"}) {
    // An invalid path is refused before any window or toast work, so no toast appears.
    EXPECT_EQ(send("t", "b", path), shell::Reply(std::unexpected("invalid notification task path")))
        << path;
  }
  EXPECT_EQ(shown(), 0u);
}

TEST_F(NotificationSend, ABaseThatDoesNotParseIsTheReply) {
  ::setenv("KORVO_DESKTOP_URL", "no scheme", 1);
  // When the base does not parse, the URL parser's error text becomes the reply, and no toast is
  // sent.
  EXPECT_EQ(send("t", "b", "/w1/home"),
            shell::Reply(std::unexpected("relative URL without a base")));
  EXPECT_EQ(shown(), 0u);
}

TEST_F(NotificationSend, TextsReachTheToastUnchanged) {
  // Title and body reach the backend's toast record as given, with no escaping at this level.
  ASSERT_EQ(send("a & b <c>", "say \"hi\" it's", std::nullopt), shell::Reply(nullptr));
  auto toast = backend().notifications().at(0);
  EXPECT_EQ(toast.title, "a & b <c>");
  EXPECT_EQ(toast.body, "say \"hi\" it's");
}

TEST_F(NotificationSend, AToastFailureIsTheReply) {
  // A failure in the notification service becomes the reply's error text.
  backend().fail("notification", "notification service gone");
  EXPECT_EQ(send("t", "b", std::nullopt),
            shell::Reply(std::unexpected("notification service gone")));
}

TEST_F(NotificationSend, PermissionIsAlwaysGranted) {
  // Permission is granted whatever flag is passed.
  EXPECT_EQ(run_task(desktop_notification_permission(handle(), true)), shell::Reply("granted"));
  EXPECT_EQ(run_task(desktop_notification_permission(handle(), false)), shell::Reply("granted"));
}

}  // namespace
}  // namespace korvo::test
