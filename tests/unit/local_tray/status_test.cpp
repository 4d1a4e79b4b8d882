/*
 * Tests the tray texts and retain_background. status_text and quit_item_text choose their text
 * from a LocalStatus by rules tried in order. retain_background prunes a set of directory paths
 * against availability and a listing of connection directories.
 */
#include "src/local_tray/status.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/local_tray/tray_app.hpp"

namespace korvo {
namespace {

struct StatusCase {
  LocalStatus status;
  std::string text;
  std::string quit;
};

// Availability decides first, whatever the counts. Then any active task gives the counted text
// (singular for 1) and the stop-and-quit item. Then any connection, then any project. Otherwise
// the text is "No local projects connected".
TEST(StatusText, FirstMatchingRuleWins) {
  const std::vector<StatusCase> cases = {
      // Not available: whatever the counts say.
      {{.projects = 0, .active = 0, .connected = 0, .available = false},
       "Cloud execution",
       "Quit Korvo Staging"},
      {{.projects = 4, .active = 0, .connected = 2, .available = false},
       "Cloud execution",
       "Quit Korvo Staging"},
      {{.projects = 0, .active = 0, .connected = 0, .available = true},
       "No local projects connected",
       "Quit Korvo Staging"},
      {{.projects = 3, .active = 0, .connected = 0, .available = true},
       "Local execution",
       "Quit Korvo Staging"},
      {{.projects = 3, .active = 0, .connected = 1, .available = true},
       "Local execution connected",
       "Quit Korvo Staging"},
      {{.projects = 0, .active = 1, .connected = 0, .available = true},
       "1 local task active",
       "Stop local runs and quit"},
      {{.projects = 2, .active = 2, .connected = 2, .available = true},
       "2 local tasks active",
       "Stop local runs and quit"},
      {{.projects = 0, .active = 11, .connected = 0, .available = true},
       "11 local tasks active",
       "Stop local runs and quit"},
  };
  for (const StatusCase& c : cases) {
    EXPECT_EQ(status_text(c.status), c.text);
    EXPECT_EQ(quit_item_text(c.status), c.quit) << c.text;
  }
}

TEST(StatusText, FixedTexts) {
  EXPECT_EQ(tray_tooltip("Cloud execution"), "Korvo Staging \xc2\xb7 Cloud execution");
  EXPECT_EQ(open_item_text(), "Open Korvo Staging");
  EXPECT_EQ(quit_text(), "Quit Korvo Staging");
  EXPECT_EQ(STATUS_CHECKING, "Checking local execution\xe2\x80\xa6");
  EXPECT_EQ(STATUS_UPDATING, "Updating local execution\xe2\x80\xa6");
  // The refresh loop's pause, which next_pass in the fixture advances.
  EXPECT_EQ(TRAY_REFRESH_INTERVAL, std::chrono::seconds(3));
}

class RetainBackground : public ::testing::Test {
 protected:
  tray_testing::TempDir root_;
};

// Not available empties the set, including paths that were never listed.
TEST_F(RetainBackground, NotAvailableEmptiesTheSet) {
  const auto dir =
      tray_testing::add_connection(root_.path(), "00000000-0000-0000-0000-000000000001");
  std::set<std::string> background{dir.string(), "/elsewhere"};
  retain_background(background, false, {dir});
  EXPECT_TRUE(background.empty());
}

// Trailing or doubled separators still match a listed idle directory, but a different letter case
// does not. A listed directory holding disconnected.json is dropped, and so is an unlisted one.
// Kept entries stay spelled as given.
TEST_F(RetainBackground, AvailableKeepsListedIdleConnectionsOnly) {
  const auto idle =
      tray_testing::add_connection(root_.path(), "00000000-0000-0000-0000-00000000000a");
  const auto gone =
      tray_testing::add_connection(root_.path(), "00000000-0000-0000-0000-00000000000b");
  // An empty disconnected.json is enough, so only the file's presence matters here.
  tray_testing::write_file(gone / "disconnected.json", "");
  const auto unlisted = root_.path() / "00000000-0000-0000-0000-00000000000c";

  std::set<std::string> background{
      idle.string() + "/",  // a trailing separator does not matter
      root_.path().string() + "//00000000-0000-0000-0000-00000000000a",  // nor doubled ones
      root_.path().string() + "/00000000-0000-0000-0000-00000000000A",   // letter case does
      gone.string(),
      unlisted.string(),
  };
  retain_background(background, true, {idle, gone});
  EXPECT_EQ(background, (std::set<std::string>{
                            idle.string() + "/",
                            root_.path().string() + "//00000000-0000-0000-0000-00000000000a",
                        }));
}

// A listed directory that does not exist leaves an empty set empty.
TEST_F(RetainBackground, EmptySetStaysEmpty) {
  std::set<std::string> background;
  retain_background(background, true, {root_.path() / "missing"});
  EXPECT_TRUE(background.empty());
}

}  // namespace
}  // namespace korvo
