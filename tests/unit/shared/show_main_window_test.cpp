/*
 * Tests show_main_window against a headless app whose setup creates one window, labelled either
 * "main" or "child-1". Each test first hides, minimizes and unfocuses that window through the
 * backend. It then calls show_main_window, either inside the loop through on_loop or straight from
 * the test thread, and reads the window record back. Calls from the test thread are checked to
 * post their requests and return before the loop runs them. A refused show request is checked not
 * to stop the restore and focus requests after it.
 */
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "shell/core/app.hpp"
#include "shell/headless/test_app.hpp"
#include "src/lib/shared.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;

// Returns null when the headless app fails to start, so each test's ASSERT_TRUE stops before using
// it. with_main picks the label of the only window, which lets one test run with no "main" window
// at all.
std::unique_ptr<shell::headless::TestApp> start_app(bool with_main) {
  auto started = shell::headless::TestApp::start([with_main](shell::BackendFactory backend) {
    shell::AppBuilder builder;
    builder.setup([with_main](const shell::AppHandle& app) -> shell::Outcome {
      const std::string label = with_main ? "main" : "child-1";
      return app.create_window(
          shell::WindowParams{.label = label, .url = "https://app.test/desktop", .title = label});
    });
    return builder.build(shell::AppContext{}, backend);
  });
  if (!started) return nullptr;
  return std::move(*started);
}

// Sets all three flags that show_main_window must undo, so each check afterwards can tell which of
// its requests took effect.
void hide_and_minimize(shell::headless::HeadlessBackend& backend, const std::string& label) {
  backend.set_window_state(label, [](shell::headless::WindowRecord& window) {
    window.visible = false;
    window.minimized = true;
    window.focused = false;
  });
}

// True only when the "main" record exists and is visible, not minimized and focused at once.
bool shown_restored_focused(shell::headless::HeadlessBackend& backend) {
  const auto main = backend.window("main");
  return main && main->visible && !main->minimized && main->focused;
}

TEST(ShowMainWindow, ShowsRestoresAndFocusesOnTheMainThread) {
  auto app = start_app(true);
  ASSERT_TRUE(app);
  hide_and_minimize(app->backend(), "main");
  app->on_loop([&] { show_main_window(app->handle()); });
  EXPECT_TRUE(shown_restored_focused(app->backend()));
}

TEST(ShowMainWindow, FromAnotherThreadPostsTheRequests) {
  auto app = start_app(true);
  ASSERT_TRUE(app);
  hide_and_minimize(app->backend(), "main");
  show_main_window(app->handle());
  EXPECT_TRUE(app->wait_until([&] { return shown_restored_focused(app->backend()); }, 10s));
}

TEST(ShowMainWindow, FromAnotherThreadReturnsWithoutWaitingForTheLoop) {
  auto app = start_app(true);
  ASSERT_TRUE(app);
  hide_and_minimize(app->backend(), "main");
  // The posted task blocks the loop on the shared future until release is set, so nothing that
  // show_main_window posts can run before then.
  std::promise<void> release;
  app->backend().post([held = release.get_future().share()] { held.wait(); });
  // Returns while the loop is still held; the requests run once it is free.
  show_main_window(app->handle());
  // The window is still hidden here, which shows the call did not wait for the held loop.
  EXPECT_FALSE(shown_restored_focused(app->backend()));
  release.set_value();
  EXPECT_TRUE(app->wait_until([&] { return shown_restored_focused(app->backend()); }, 10s));
}

TEST(ShowMainWindow, AFailedRequestDoesNotStopTheLaterOnes) {
  auto app = start_app(true);
  ASSERT_TRUE(app);
  hide_and_minimize(app->backend(), "main");
  // Makes the backend refuse "show" requests, so below the window stays hidden while the restore
  // and focus requests still take effect.
  app->backend().fail("show", "refused");
  app->on_loop([&] { show_main_window(app->handle()); });
  const auto main = app->backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);
}

// With no window labelled "main", the child's hidden and minimized state must stay as set.
TEST(ShowMainWindow, WithoutAMainWindowNothingHappens) {
  auto app = start_app(false);
  ASSERT_TRUE(app);
  hide_and_minimize(app->backend(), "child-1");
  app->on_loop([&] { show_main_window(app->handle()); });
  const auto child = app->backend().window("child-1");
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->visible);
  EXPECT_TRUE(child->minimized);
}

}  // namespace
}  // namespace korvo
