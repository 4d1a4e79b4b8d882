/*
 * Tests the window-state facility's pure helpers and its behaviour inside a headless app.
 * rectangle_on_monitors decides whether a saved position can be used. plan_restore and plan_save
 * merge a saved Record with live geometry under a flags mask. parse and serialize read and write
 * the JSON file within bounds on size, depth, integer range, record count and label length. The
 * fixture points XDG_CONFIG_HOME at a temporary directory, grants the three page commands and
 * starts an app that creates window "main", so the file lands in <dir>/<bundle
 * identifier>/.window-state.json.
 */
#include "shell/facilities/window_state.hpp"

#include <gtest/gtest.h>

#include "shell/core/json.hpp"
#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
namespace ws = shell::window_state;

struct CornerCase {
  const char* what;
  int x, y, width, height;
  bool on_monitor;
};

// A rectangle counts as on a monitor when at least one of its four corners lies on one; covering a
// monitor without any corner on it does not count.
TEST(WindowStateCorners, OneCornerOnAMonitorIsEnough) {
  const std::vector<Monitor> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // Monitor edges include left and top but not right and bottom. For -700,-500,800,600 the
  // bottom-right corner is (100,100), inside the first monitor. For -800,0,800,600 the corner
  // (0,0) sits on the first monitor's left edge, which counts. y = 1024 and x = 3200 lie just past
  // the second monitor, so those cases fail.
  const CornerCase cases[] = {
      {"inside the first monitor", 100, 100, 800, 600, true},
      {"only the bottom-right corner on the first", -700, -500, 800, 600, true},
      {"only the top-left corner on the second", 3100, 1000, 800, 600, true},
      {"spanning both", 1500, 100, 800, 600, true},
      {"left of every monitor", -900, 100, 800, 600, false},
      {"below the second monitor", 2000, 1024, 800, 600, false},
      {"just past the right edge", 3200, 0, 100, 100, false},
      {"touching the far edge from outside", -800, 0, 800, 600, true},
      {"covering a monitor with every corner outside", -10, -10, 5000, 3000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ws::rectangle_on_monitors(c.x, c.y, c.width, c.height, monitors), c.on_monitor)
        << c.what;
  }
  // With an empty monitor list no corner can match.
  EXPECT_FALSE(ws::rectangle_on_monitors(10, 10, 100, 100, {})) << "no monitors";
}

TEST(WindowStatePlan, RestoresOnlyFlaggedPropertiesAndNeverVisibilityUnderTheProgramsFlags) {
  const WindowGeometry current{.x = 5, .y = 6, .width = 640, .height = 480};
  const ws::Record saved{.x = 200,
                         .y = 150,
                         .width = 1200,
                         .height = 800,
                         .maximized = true,
                         .visible = false,
                         .decorated = false,
                         .fullscreen = true};
  const std::vector<Monitor> monitors = {{0, 0, 1920, 1080}};

  // 0x37 is the mask the test names all_but_visible: every geometry field comes back, while
  // visible stays nullopt so the window's visibility is left alone.
  auto all_but_visible = ws::plan_restore(current, saved, 0x37, monitors);
  EXPECT_EQ(all_but_visible.geometry.x, 200);
  EXPECT_EQ(all_but_visible.geometry.y, 150);
  EXPECT_EQ(all_but_visible.geometry.width, 1200);
  EXPECT_EQ(all_but_visible.geometry.height, 800);
  EXPECT_TRUE(all_but_visible.geometry.maximized);
  EXPECT_FALSE(all_but_visible.geometry.decorated);
  EXPECT_TRUE(all_but_visible.geometry.fullscreen);
  EXPECT_FALSE(all_but_visible.visible.has_value());

  auto everything = ws::plan_restore(current, saved, ws::ALL, monitors);
  ASSERT_TRUE(everything.visible.has_value());
  EXPECT_FALSE(*everything.visible);

  // With SIZE alone, only width and height come from the record; position and the maximized and
  // decorated states keep the current geometry's values.
  auto size_only = ws::plan_restore(current, saved, ws::SIZE, monitors);
  EXPECT_EQ(size_only.geometry.x, 5);
  EXPECT_EQ(size_only.geometry.width, 1200);
  EXPECT_FALSE(size_only.geometry.maximized);
  EXPECT_TRUE(size_only.geometry.decorated);

  ws::Record off_screen = saved;
  off_screen.x = 5000;
  // A saved rectangle off every monitor loses its position but keeps its size.
  auto kept_place = ws::plan_restore(current, off_screen, 0x37, monitors);
  EXPECT_EQ(kept_place.geometry.x, 5) << "position of a rectangle off every monitor";
  EXPECT_EQ(kept_place.geometry.width, 1200) << "its size still comes back";
}

TEST(WindowStatePlan, MaximizedOrMinimizedWindowKeepsItsRememberedRectangle) {
  const ws::Record previous{.x = 10, .y = 20, .width = 900, .height = 700};
  const WindowGeometry maximized{.x = 0, .y = 0, .width = 1920, .height = 1080, .maximized = true};

  // While the window is maximized its live rectangle is not its normal one, so the previous
  // record's rectangle is kept and only the maximized state is updated.
  auto kept = ws::plan_save(previous, maximized, true, false, 0x37);
  EXPECT_EQ(kept.width, 900);
  EXPECT_EQ(kept.x, 10);
  EXPECT_TRUE(kept.maximized);

  // Without a previous record there is nothing to keep, so the maximized rectangle is stored.
  auto first_time = ws::plan_save(std::nullopt, maximized, true, false, 0x37);
  EXPECT_EQ(first_time.width, 1920) << "nothing better is known yet";

  const WindowGeometry normal{.x = 30, .y = 40, .width = 800, .height = 600};
  // A minimized window likewise keeps the previous rectangle.
  auto minimized = ws::plan_save(previous, normal, true, true, 0x37);
  EXPECT_EQ(minimized.x, 10);
  EXPECT_FALSE(minimized.maximized);

  auto moved = ws::plan_save(previous, normal, false, false, 0x37);
  EXPECT_EQ(moved.x, 30);
  EXPECT_EQ(moved.height, 600);
  // Without the visible flag the record keeps its default of true; under ALL this call stores
  // false.
  EXPECT_TRUE(moved.visible) << "visibility is not taken without its flag";
  EXPECT_FALSE(ws::plan_save(previous, normal, false, false, ws::ALL).visible);
}

TEST(WindowStateFile, RoundTripsAndSkipsWhatItCannotRead) {
  ws::Records records = {
      {"main", {.x = -5, .y = 7, .width = 1280, .height = 720, .maximized = true}},
      {"child-ab12",
       {.x = 1, .y = 2, .width = 3, .height = 4, .decorated = false, .fullscreen = true}},
  };
  EXPECT_EQ(ws::parse(ws::serialize(records)), records);

  EXPECT_TRUE(ws::parse("not json").empty());
  EXPECT_TRUE(ws::parse("[1,2]").empty());
  // A record with a field of the wrong type is dropped on its own, while a record missing fields
  // is kept with defaults for them.
  auto partly = ws::parse(R"({"main": {"x": "left"}, "other": {"width": 10}})");
  ASSERT_EQ(partly.size(), 1u);
  EXPECT_EQ(partly.at("other").width, 10);

  // The whole file is the document.
  using namespace std::string_literals;
  // Anything after the JSON document, even past a NUL, makes the whole file unreadable.
  EXPECT_TRUE(ws::parse("{\"main\": {\"width\": 10}}\0{garbage"s).empty());
}

TEST(WindowStateFile, NumbersOutsideTheSignedRangeAreSkipped) {
  // Each value is one past the signed 32-bit range, or far outside it, and drops the record.
  const char* refused[] = {R"({"main": {"x": 18446744073709551615}})",
                           R"({"main": {"width": 4294967295}})", R"({"main": {"y": 2147483648}})",
                           R"({"main": {"height": -2147483649}})"};
  for (const char* text : refused) EXPECT_TRUE(ws::parse(text).empty()) << text;
  auto edge = ws::parse(R"({"main": {"x": 2147483647, "y": -2147483648}})");
  ASSERT_EQ(edge.size(), 1u);
  EXPECT_EQ(edge.at("main").x, 2147483647);
  // Written as -2147483647 - 1 because 2147483648 does not fit in an int.
  EXPECT_EQ(edge.at("main").y, -2147483647 - 1);
}

TEST(WindowStateFile, ItsSizeAndDepthBoundsAreExact) {
  const std::string record = R"({"main": {"width": 10})";
  // The file padded with blanks to `size` bytes.
  const auto padded = [&](std::size_t size) {
    // record has no closing brace of its own, so record, then size - record.size() - 1 blanks,
    // then "}" gives exactly size bytes.
    return record + std::string(size - record.size() - 1, ' ') + "}";
  };
  EXPECT_EQ(ws::parse(padded(kFileJsonLimits.max_bytes)).size(), 1u);
  EXPECT_TRUE(ws::parse(padded(kFileJsonLimits.max_bytes + 1)).empty());

  // The document is one level; "other" holds the rest.
  const auto nested = [&](std::size_t levels) {
    // The outer object is depth 1, so levels brackets under "other" reach levels + 1: max_depth -
    // 1 brackets land exactly on the limit and are accepted, one more is refused.
    return record + R"(, "other": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
  };
  EXPECT_EQ(ws::parse(nested(kFileJsonLimits.max_depth - 1)).size(), 1u);
  EXPECT_TRUE(ws::parse(nested(kFileJsonLimits.max_depth)).empty());
}

TEST(WindowStateFile, ItsRecordAndLabelBoundsAreExact) {
  const ws::Record record{.x = 1, .y = 2, .width = 300, .height = 200};
  const auto records = [&](std::size_t count) {
    ws::Stored stored;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string label = "child-" + std::to_string(i);
      stored.records[label] = record;
      // A larger used value means more recent use, so child-0 is the least recently used.
      stored.used[label] = i + 1;
    }
    return stored;
  };
  ws::Stored full = records(ws::MAX_RECORDS);
  // keep_most_recent trims records and used together down to MAX_RECORDS by dropping the least
  // recently used labels.
  ws::keep_most_recent(full);
  EXPECT_EQ(full.records.size(), ws::MAX_RECORDS);
  ws::Stored over = records(ws::MAX_RECORDS + 1);
  ws::keep_most_recent(over);
  EXPECT_EQ(over.records.size(), ws::MAX_RECORDS);
  EXPECT_FALSE(over.records.contains("child-0"));  // the least recently used
  EXPECT_EQ(over.used.size(), ws::MAX_RECORDS);

  const std::string longest(ws::MAX_LABEL_BYTES, 'a');
  const std::string too_long(ws::MAX_LABEL_BYTES + 1, 'b');
  // parse keeps a label of exactly MAX_LABEL_BYTES and drops one that is a single byte longer.
  const auto read = ws::parse(ws::serialize({{longest, record}, {too_long, record}}));
  EXPECT_TRUE(read.contains(longest));
  EXPECT_FALSE(read.contains(too_long));
}

class WindowStateFacilityTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv config{"XDG_CONFIG_HOME", dir.path().string()};

  // The same mask the plan tests call all_but_visible.
  std::unique_ptr<headless::TestApp> start(std::uint32_t flags = 0x37) {
    auto ctx = context();
    grant(ctx.access.table,
          {"plugin:window-state|filename", "plugin:window-state|save_window_state",
           "plugin:window-state|restore_state"});
    auto app = headless::TestApp::start([flags, ctx](BackendFactory backend) {
      AppBuilder builder;
      builder.facility(std::make_unique<WindowStateFacility>(flags));
      builder.setup([](const AppHandle& app) {
        return app.create_window({.label = "main", .url = kLocalPage, .width = 800, .height = 600});
      });
      return builder.build(ctx, std::move(backend));
    });
    EXPECT_TRUE(app.has_value());
    return app ? std::move(*app) : nullptr;
  }

  std::filesystem::path file() const {
    return dir.path() / "test.korvo.facilities" / ".window-state.json";
  }
};

TEST_F(WindowStateFacilityTest, SavesAtExitAndRestoresByLabelInTheNextRun) {
  {
    auto app = start();
    // Changes main behind the facility's back, as a user would, so that the exit below saves these
    // values.
    app->backend().set_window_state("main", [](headless::WindowRecord& w) {
      w.geometry = {.x = 300, .y = 200, .width = 1024, .height = 700, .decorated = false};
      w.visible = false;
    });
    app->backend().request_exit(std::nullopt);
    ASSERT_TRUE(app->wait_for_end().has_value());
  }
  auto saved = ws::parse(read_text(file()));
  ASSERT_TRUE(saved.contains("main"));
  EXPECT_EQ(saved.at("main").x, 300);
  EXPECT_EQ(saved.at("main").width, 1024);

  auto again = start();
  auto window = again->backend().window("main");
  ASSERT_TRUE(window.has_value());
  EXPECT_EQ(window->geometry.x, 300);
  EXPECT_EQ(window->geometry.y, 200);
  EXPECT_EQ(window->geometry.width, 1024);
  EXPECT_EQ(window->geometry.height, 700);
  EXPECT_FALSE(window->geometry.decorated);
  // Under 0x37 visibility is neither saved nor restored, so the window opens shown.
  EXPECT_TRUE(window->visible) << "a window remembered hidden is still shown";
}

TEST_F(WindowStateFacilityTest, ClosingAWindowSavesItAndForeignLabelsStay) {
  // A label this run never opens must survive when the file is rewritten.
  write_text(file(), R"({"elsewhere": {"x": 1, "y": 2, "width": 3, "height": 4}})");
  auto app = start();
  app->backend().set_window_state("main", [](headless::WindowRecord& w) {
    w.geometry = {.x = 40, .y = 50, .width = 600, .height = 400};
  });
  app->backend().request_close("main");
  // Saving on close need not finish before request_close returns, so the test polls the file.
  ASSERT_TRUE(app->wait_until([&] { return ws::parse(read_text(file())).contains("main"); }));
  auto saved = ws::parse(read_text(file()));
  EXPECT_EQ(saved.at("main").x, 40);
  EXPECT_EQ(saved.at("elsewhere").width, 3);
}

TEST_F(WindowStateFacilityTest, PositionOffEveryMonitorIsNotRestored) {
  write_text(file(), R"({"main": {"x": 5000, "y": 5000, "width": 700, "height": 500}})");
  auto app = start();
  auto window = app->backend().window("main");
  ASSERT_TRUE(window.has_value());
  // The position falls back to where the window was created, while the saved size still applies.
  EXPECT_EQ(window->geometry.x, 0);
  EXPECT_EQ(window->geometry.width, 700);
}

TEST_F(WindowStateFacilityTest, PageCommands) {
  auto app = start();
  EXPECT_EQ(app->call("main", "plugin:window-state|filename"), Reply(".window-state.json"));

  app->backend().set_window_state("main", [](headless::WindowRecord& w) {
    w.geometry = {.x = 70, .y = 80, .width = 500, .height = 300};
  });
  // Saving runs when the command is called, not only at close or exit.
  EXPECT_EQ(app->call("main", "plugin:window-state|save_window_state", {{"flags", 0x3F}}),
            Reply(nullptr));
  EXPECT_EQ(ws::parse(read_text(file())).at("main").x, 70);

  app->backend().set_window_state("main", [](headless::WindowRecord& w) {
    w.geometry = {.x = 1, .y = 1, .width = 10, .height = 10};
  });
  // Flags 0x01 restore only the size, which the message on the position check confirms.
  EXPECT_EQ(
      app->call("main", "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 0x01}}),
      Reply(nullptr));
  auto window = app->backend().window("main");
  EXPECT_EQ(window->geometry.width, 500);
  EXPECT_EQ(window->geometry.x, 1) << "only the size was asked for";

  // flags is read as an unsigned 32-bit integer: -1 and 4294967296 are refused with an error that
  // names the argument, while 4294967295 is accepted.
  EXPECT_EQ(app->call("main", "plugin:window-state|save_window_state", {{"flags", -1}}),
            Reply(std::unexpected(
                "invalid args `flags` for command `plugin:window-state|save_window_state`: "
                "invalid value: integer `-1`, expected u32")));
  EXPECT_EQ(app->call("main", "plugin:window-state|save_window_state", {{"flags", 4294967295u}}),
            Reply(nullptr));
  EXPECT_EQ(app->call("main", "plugin:window-state|save_window_state", {{"flags", 4294967296u}}),
            Reply(std::unexpected(
                "invalid args `flags` for command `plugin:window-state|save_window_state`: "
                "invalid value: integer `4294967296`, expected u32")));
  // restore_state needs a label, and leaving it out gives a missing-key error.
  EXPECT_EQ(app->call("main", "plugin:window-state|restore_state", {{"flags", 1}}),
            Reply(std::unexpected(
                "invalid args `label` for command `plugin:window-state|restore_state`: "
                "command plugin:window-state|restore_state missing required key label")));
}

}  // namespace
