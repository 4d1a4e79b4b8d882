/*
 * Tests the tray's quit flow on the headless app. A tray quit or a shell exit request starts one
 * stop attempt. On success the attempt allows exit with the requested code. On failure the app
 * stays open, and the attempt raises the main window and shows an attention dialog. The counters
 * in tray_state_ and runner_->shared->quitting show how far an attempt got. Other cases cover
 * closing main with and without the tray, and stop_local_execution with a broken root or an
 * unnamed root.
 */
#include "src/local_tray/quit.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/local_tray/tray_app.hpp"

namespace korvo {
namespace {

using namespace std::chrono_literals;
using tray_testing::kBound;

const std::string kQuitItem(QUIT_ITEM_ID);

class Quit : public tray_testing::TrayAppTest {
 protected:
  // The state before any attempt, and again after a failed one.
  void expect_idle() {
    EXPECT_EQ(tray_state_->stopping.load(), 0u);
    EXPECT_FALSE(tray_state_->quit_requested.load());
    EXPECT_FALSE(tray_state_->exit_allowed.load());
    EXPECT_FALSE(runner_->shared->quitting.load());
  }
  // Returns nullopt both when the app does not end within kBound and when it ends without a code.
  std::optional<int> exit_code() {
    const auto ended = app_->wait_for_end(kBound);
    if (!ended || !ended->has_value()) return std::nullopt;
    return **ended;
  }
  // A zero wait probes without blocking.
  bool still_running() { return !app_->wait_for_end(0ms).has_value(); }
};

TEST(AttentionText, SentenceBlankLineThenTheError) {
  EXPECT_EQ(attention_text("Local setup is unavailable"),
            "Korvo stayed open because local execution has not confirmed it stopped.\n\n"
            "Local setup is unavailable");
  EXPECT_EQ(ATTENTION_TITLE, "Local execution needs attention");
}

class QuitFromTray : public Quit, public ::testing::WithParamInterface<bool> {};

// The parameter either adds a connection under the root or leaves the root missing. Either way the
// stop succeeds, the exit code is 0, and stopping counts exactly one attempt.
TEST_P(QuitFromTray, HealthyLocksExitWithZeroAndNoDialog) {
  start();
  if (GetParam())
    tray_testing::add_connection(connection_root(), "00000000-0000-0000-0000-000000000001");
  backend().click_menu_item(kQuitItem);
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(boxes().empty());
  EXPECT_TRUE(tray_state_->exit_allowed.load());
  EXPECT_EQ(tray_state_->stopping.load(), 1u);
  EXPECT_TRUE(runner_->shared->quitting.load());
}

INSTANTIATE_TEST_SUITE_P(RootPresentOrMissing, QuitFromTray, ::testing::Bool());

TEST_F(Quit, ASecondRequestDuringAnAttemptChangesNothing) {
  start();
  expect_idle();
  // Holding the runner's setup lock keeps the first attempt from finishing, so the later click,
  // the exit request with 5 and request_quit with 9 all arrive mid-attempt.
  auto setup = hold(*runner_->setup);
  backend().click_menu_item(kQuitItem);
  // Lets the posted click run before the counters are read.
  flush();
  EXPECT_EQ(tray_state_->stopping.load(), 1u);
  EXPECT_TRUE(tray_state_->quit_requested.load());

  backend().click_menu_item(kQuitItem);
  backend().request_exit(5);
  app_->on_loop([&] { request_quit(handle(), 9); });
  EXPECT_EQ(tray_state_->stopping.load(), 1u);
  EXPECT_FALSE(tray_state_->exit_allowed.load());
  EXPECT_TRUE(still_running());

  // Releasing the lock lets the attempt finish. Its code 0 wins over 5 and 9.
  setup.reset();
  // The first attempt's code is the one used.
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(Quit, BrokenSetupFailsEveryAttemptWithTheDialog) {
  // A broken setup lock makes every stop fail with "Local setup is unavailable", the text shown
  // after the fixed sentence.
  break_lock(*runner_->setup);
  start();
  // Hiding, minimizing and unfocusing main first lets the test check that a failed attempt shows,
  // restores and focuses it.
  backend().set_window_state("main", [](shell::headless::WindowRecord& window) {
    window.visible = false;
    window.minimized = true;
    window.focused = false;
  });

  backend().click_menu_item(kQuitItem);
  ASSERT_TRUE(app_->wait_until([&] { return boxes().size() == 1; }));
  const auto box = boxes()[0];
  EXPECT_EQ(box.title, "Local execution needs attention");
  EXPECT_EQ(box.text,
            "Korvo stayed open because local execution has not confirmed it stopped.\n\n"
            "Local setup is unavailable");
  // Back at idle, so the next request can start a fresh attempt.
  expect_idle();
  const auto main = backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_TRUE(main->visible);
  EXPECT_FALSE(main->minimized);
  EXPECT_TRUE(main->focused);

  // A new attempt may start and fail while the first dialog is still open.
  backend().request_exit(2);
  ASSERT_TRUE(app_->wait_until([&] { return boxes().size() == 2; }));
  EXPECT_EQ(boxes()[1].text, box.text);
  expect_idle();
  EXPECT_TRUE(still_running());
  // One dismissal per dialog, confirming that both were open at once.
  EXPECT_TRUE(backend().dismiss_message_box());
  EXPECT_TRUE(backend().dismiss_message_box());
}

struct ExitCase {
  std::optional<int> requested;
  int exits_with;
};

class ExitRequest : public Quit, public ::testing::WithParamInterface<ExitCase> {};

// A request without a code exits with 0. An explicit code is kept.
TEST_P(ExitRequest, IsPreventedThenPassesWithItsCodeAfterTheStop) {
  start();
  backend().request_exit(GetParam().requested);
  EXPECT_EQ(exit_code(), GetParam().exits_with);
  EXPECT_TRUE(boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitRequest,
                         ::testing::Values(ExitCase{3, 3}, ExitCase{std::nullopt, 0},
                                           ExitCase{0, 0}));

TEST_F(Quit, AfterASuccessfulStopEveryExitRequestPasses) {
  // Exits are prevented and recorded instead, so the app stays alive after the successful stop and
  // later requests can be watched.
  hold_exits();
  start();
  backend().click_menu_item(kQuitItem);
  ASSERT_TRUE(app_->wait_until([&] { return held_exits() == std::vector<int>{0}; }));
  EXPECT_TRUE(tray_state_->exit_allowed.load());

  backend().request_exit(7);
  backend().request_exit(std::nullopt);
  ASSERT_TRUE(app_->wait_until([&] { return held_exits().size() == 3; }));
  // Later requests pass with their own codes, 0 standing for none, and no second attempt starts.
  EXPECT_EQ(held_exits(), (std::vector<int>{0, 7, 0}));
  // No new attempt was started.
  EXPECT_EQ(tray_state_->stopping.load(), 1u);
  EXPECT_TRUE(boxes().empty());
}

TEST_F(Quit, ClosingMainHidesItWhileTheTrayExists) {
  // With the tray, closing main only hides it.
  start({.with_tray = true, .with_child = true});
  backend().request_close("main");
  auto main = backend().window("main");
  ASSERT_TRUE(main.has_value());
  EXPECT_FALSE(main->visible);
  EXPECT_TRUE(still_running());

  // Child windows close as usual.
  backend().request_close("child-1");
  EXPECT_FALSE(backend().window("child-1").has_value());
  EXPECT_TRUE(backend().window("main").has_value());

  // The tray's open item brings it back.
  backend().click_menu_item(std::string(OPEN_ITEM_ID));
  ASSERT_TRUE(app_->wait_until([&] {
    const auto shown = backend().window("main");
    return shown && shown->visible;
  }));
}

TEST_F(Quit, WithoutTheTrayClosingMainClosesIt) {
  start({.with_tray = false});
  backend().request_close("main");
  EXPECT_FALSE(backend().window("main").has_value());
  // The last window gone, the shell's exit request runs through the quit.
  EXPECT_EQ(exit_code(), 0);
}

TEST_F(Quit, StopMarksQuittingAndReportsTheListingError) {
  start();
  // The environment changes below only while the loop sleeps.
  wait_for_pass_end();
  const auto root = connection_root();
  std::filesystem::create_directories(root.parent_path());
  // A regular file at the root path makes the listing fail with the not-a-directory error, and
  // quitting is still set.
  tray_testing::write_file(root, "a file where the root should be");
  const auto stopped = stop_local_execution(handle());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(runner_->shared->quitting.load());
}

// No local execution can live under a root that cannot be named, so there is
// nothing to stop and the quit goes on.
class UnnamedRoot : public Quit, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnnamedRoot, StopSucceedsAndTheTrayQuits) {
  start();
  wait_for_pass_end();
  ::setenv("KORVO_DESKTOP_URL", GetParam(), 1);
  ASSERT_FALSE(local_execution_dir(handle()).has_value());
  EXPECT_TRUE(stop_local_execution(handle()).has_value());
  backend().click_menu_item(kQuitItem);
  EXPECT_EQ(exit_code(), 0);
  EXPECT_TRUE(boxes().empty());
}

INSTANTIATE_TEST_SUITE_P(BaseUrls, UnnamedRoot,
                         ::testing::Values("https://", "http:", "no scheme here"));

}  // namespace
}  // namespace korvo
