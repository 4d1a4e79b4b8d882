/*
 * Drives the local-execution tray through the TrayAppTest fixture and checks what the tray shows:
 * the status line, the tooltip and the menu items. Each test starts the app, then waits for a
 * probe pass or steps to the next one. Holding a lock (the background set or `setup`) stops a
 * probe or a stop at a known point, so the test can check the in-between state and then release it
 * with `reset()`. A quit click raises `tray_state_->stopping`. A stop that completes ends the app
 * with exit code 0, and a failed stop opens a message box and enables quit again.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/unit/local_tray/tray_app.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using tray_testing::kBound;

// `click_menu_item` takes a `std::string`, so the quit id is converted once here.
const std::string kQuitItem(QUIT_ITEM_ID);
const std::string kCloud = "Cloud execution";
// After a pass reports cloud execution, the tooltip is the app name followed by the status. A
// later failed pass keeps this text. When no pass has succeeded, the tooltip stays the bare app
// name.
const std::string kCloudTooltip = "Korvo Staging \xc2\xb7 Cloud execution";

class Tray : public tray_testing::TrayAppTest {};

TEST_F(Tray, StartsWithItsMenuThenShowsTheFirstProbe) {
  // The first probe waits here, so the tray keeps its initial texts.
  auto held = hold(runner_->shared->background);
  // The lock is taken before `start()` so the first probe cannot finish, and the menu can be
  // checked with its initial texts.
  start();
  flush();

  const auto record = tray();
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->spec.id, "korvo-local");
  EXPECT_EQ(record->tooltip, "Korvo Staging");
  EXPECT_TRUE(record->spec.menu_on_left_click);
  ASSERT_TRUE(record->spec.icon.has_value());
  EXPECT_EQ(record->spec.icon->rgba, context().default_window_icon.rgba);
  // Four items in order: the disabled status line, a separator, open and quit.
  ASSERT_EQ(record->spec.menu.size(), 4u);
  using Kind = shell::MenuItemSpec::Kind;
  const auto& menu = record->spec.menu;
  EXPECT_EQ(menu[0].kind, Kind::text);
  EXPECT_EQ(menu[0].id, "local-status");
  EXPECT_EQ(menu[0].text, "Checking local execution\xe2\x80\xa6");
  EXPECT_FALSE(menu[0].enabled);
  EXPECT_EQ(menu[1].kind, Kind::separator);
  EXPECT_EQ(menu[2].id, "open-korvo");
  EXPECT_EQ(menu[2].text, "Open Korvo Staging");
  EXPECT_TRUE(menu[2].enabled);
  EXPECT_EQ(menu[3].id, "quit-korvo");
  EXPECT_EQ(menu[3].text, "Quit Korvo Staging");
  EXPECT_TRUE(menu[3].enabled);

  // Releasing the hold lets the stalled first probe finish. `wait_for_pass_end` returns once it
  // has.
  held.reset();
  wait_for_pass_end();
  EXPECT_EQ(status(), kCloud);
  EXPECT_EQ(tooltip(), kCloudTooltip);
  EXPECT_EQ(item(QUIT_ITEM_ID).text, "Quit Korvo Staging");
  EXPECT_TRUE(item(QUIT_ITEM_ID).enabled);
  EXPECT_FALSE(item(STATUS_ITEM_ID).enabled);
}

// A path is put into the background set before start, so the test can show that the probe passes
// empty the set.
TEST_F(Tray, ReadsCloudExecutionWithConnectionsAndEmptiesTheBackgroundSet) {
  {
    auto background = runner_->shared->background.lock();
    ASSERT_TRUE(background.has_value());
    (*background)->insert("/somewhere/else");
  }
  start();
  const auto root = connection_root();
  // Two connections under the root still read as plain cloud execution.
  tray_testing::add_connection(root, "00000000-0000-0000-0000-000000000001");
  tray_testing::add_connection(root, "00000000-0000-0000-0000-000000000002");
  // `start()` begins the first pass, so that pass is only waited for. Passes 1 and 2 are stepped
  // with `next_pass`.
  for (int pass = 0; pass < 3; ++pass) {
    if (pass == 0) {
      wait_for_pass_end();
    } else {
      next_pass();
    }
    EXPECT_EQ(status(), kCloud) << "pass " << pass;
    EXPECT_EQ(tooltip(), kCloudTooltip);
  }
  auto background = runner_->shared->background.lock();
  ASSERT_TRUE(background.has_value());
  EXPECT_TRUE((*background)->empty());
}

TEST_F(Tray, ShowsUpdatingWhileAQuitRunsAndKeepsTooltipAndQuitText) {
  start();
  wait_for_pass_end();
  ASSERT_EQ(status(), kCloud);

  // The stop waits for `setup`, so the attempt stays in progress.
  auto setup = hold(*runner_->setup);
  backend().click_menu_item(kQuitItem);
  flush();
  // One click starts exactly one stop attempt.
  ASSERT_EQ(tray_state_->stopping.load(), 1u);
  for (int pass = 0; pass < 2; ++pass) {
    next_pass();
    // During a stop the status shows the updating text and quit is disabled. The quit label and
    // the last good tooltip are unchanged.
    EXPECT_EQ(status(), "Updating local execution\xe2\x80\xa6");
    EXPECT_FALSE(item(QUIT_ITEM_ID).enabled);
    EXPECT_EQ(item(QUIT_ITEM_ID).text, "Quit Korvo Staging");
    EXPECT_EQ(tooltip(), kCloudTooltip);
  }
  // Once `setup` is released the stop completes, and the app must end with code 0 within `kBound`.
  setup.reset();
  const auto ended = app_->wait_for_end(kBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

TEST_F(Tray, FailedQuitEnablesTheQuitItemAgainWhileItsDialogIsOpen) {
  start();
  wait_for_pass_end();
  auto setup = hold(*runner_->setup);
  backend().click_menu_item(kQuitItem);
  flush();
  next_pass();
  ASSERT_FALSE(item(QUIT_ITEM_ID).enabled);

  // The root becomes a file: the stop cannot list it, nor can the probe.
  const auto root = connection_root();
  std::filesystem::create_directories(root.parent_path());
  // With the connection root replaced by a regular file, listing it fails with ENOTDIR. Its
  // `os_error_text` is the second paragraph of the dialog.
  tray_testing::write_file(root, "not a directory");
  setup.reset();
  // The message box is raised on the app loop, so the test polls for it.
  ASSERT_TRUE(app_->wait_until([&] { return boxes().size() == 1; }));
  EXPECT_EQ(boxes()[0].text,
            "Korvo stayed open because local execution has not confirmed it stopped.\n\n"
            "Not a directory (os error 20)");

  next_pass();
  EXPECT_TRUE(item(QUIT_ITEM_ID).enabled);
  EXPECT_EQ(status(), "Local status unavailable");
  EXPECT_EQ(tooltip(), kCloudTooltip);
  EXPECT_FALSE(boxes()[0].dismissed);
  // The call returns true only if a box was still open to dismiss, which confirms the dialog
  // stayed up after the pass.
  EXPECT_TRUE(backend().dismiss_message_box());
}

TEST_F(Tray, QuitDuringAProbeDiscardsItsResultAndGoesOnAtOnce) {
  // Exits are captured instead of ending the test process. `held_exits` reads them at the end.
  hold_exits();
  // The first pass fails, so a result of the second would show.
  ::setenv("KORVO_DESKTOP_URL", "no scheme here", 1);
  start();
  wait_for_pass_end();
  ASSERT_EQ(status(), "Local status unavailable");
  ASSERT_EQ(tooltip(), "Korvo Staging");
  ::unsetenv("KORVO_DESKTOP_URL");

  // The second probe cannot finish while this is held.
  auto background = hold(runner_->shared->background);
  // Quit is disabled by hand so that waiting for it to become enabled proves the next pass has
  // begun.
  app_->on_loop([&] { (void)backend().set_menu_item_enabled(kQuitItem, false); });
  // Advancing the fake clock by one refresh interval starts the next pass.
  runtime().advance(TRAY_REFRESH_INTERVAL);
  // The pass enables the quit item before it starts its probe.
  ASSERT_TRUE(app_->wait_until([&] { return item(QUIT_ITEM_ID).enabled; }));
  backend().click_menu_item(kQuitItem);
  flush();
  ASSERT_EQ(tray_state_->stopping.load(), 1u);
  // The probe is released only after stopping has begun, so its result arrives too late and is
  // dropped.
  background.reset();

  // No time passes: the next pass follows the discarded one at once.
  wait_for_pass_end();
  EXPECT_EQ(status(), "Updating local execution\xe2\x80\xa6");
  EXPECT_EQ(tooltip(), "Korvo Staging");
  EXPECT_FALSE(item(QUIT_ITEM_ID).enabled);
  // The stop ends the app with code 0, recorded through the held exits.
  EXPECT_TRUE(app_->wait_until([&] { return held_exits() == std::vector<int>{0}; }));
}

TEST_F(Tray, BrokenBackgroundShowsUnavailableWhileTheMenuWorks) {
  // With the background lock broken, every probe fails, but the menu actions must keep working.
  break_lock(runner_->shared->background);
  start();
  wait_for_pass_end();
  EXPECT_EQ(status(), "Local status unavailable");
  next_pass();
  EXPECT_EQ(status(), "Local status unavailable");
  EXPECT_EQ(tooltip(), "Korvo Staging");
  EXPECT_TRUE(item(QUIT_ITEM_ID).enabled);

  // The main window is hidden, minimized and unfocused first, so the open click's effect can be
  // observed.
  backend().set_window_state("main", [](shell::headless::WindowRecord& window) {
    window.visible = false;
    window.minimized = true;
    window.focused = false;
  });
  backend().click_menu_item(std::string(OPEN_ITEM_ID));
  ASSERT_TRUE(app_->wait_until([&] {
    const auto main = backend().window("main");
    return main && main->visible && !main->minimized && main->focused;
  }));

  // Clicks on the status line change nothing.
  backend().click_menu_item(std::string(STATUS_ITEM_ID));
  flush();
  EXPECT_EQ(tray_state_->stopping.load(), 0u);

  backend().click_menu_item(kQuitItem);
  const auto ended = app_->wait_for_end(kBound);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, 0);
}

}  // namespace
}  // namespace korvo
