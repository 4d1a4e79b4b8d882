/*
 * Tests the platform commands a page can call: app facts, events, page listeners and window
 * queries. The pure part checks the event-name rules, the choice of monitor for a rectangle, and
 * the text of the script that delivers an event to a page. The fixture grants the listed commands,
 * adds listen and unlisten for windows matching child-* in a local context, and opens main at 900
 * by 700. Page listeners sit in the core's table under its lock and go with the document that made
 * them, while native listeners stay.
 */
#include "shell/core/platform_commands.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "shell/core/app_core.hpp"

#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
using Json = nlohmann::json;

TEST(PlatformCommandsPure, EventNamesAndMonitors) {
  for (const char* name : {"deep-link://new-url", "a_b-c:d/e", "X9"}) {
    EXPECT_TRUE(valid_event_name(name)) << name;
  }
  // Empty names, spaces, dots and non-ASCII letters are refused.
  for (const char* name : {"", "a b", "a.b", "é"}) EXPECT_FALSE(valid_event_name(name)) << name;

  // Two monitors side by side: one 1920 wide from x 0, then one 1280 wide from x 1920.
  const std::vector<Monitor> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  // The rectangle spans x 1800 to 2200, which puts 120 pixels on the first monitor and 280 on the
  // second, so the second is chosen.
  EXPECT_EQ(monitor_of_rectangle(monitors, 1800, 0, 400, 300)["position"]["x"], 1920)
      << "most of the window is on the second";
  // A 1 by 1 rectangle lies wholly on the first monitor.
  EXPECT_EQ(monitor_of_rectangle(monitors, 10, 10, 1, 1)["size"]["width"], 1920);
  // A span from x -500 to -400 touches no monitor, which gives null.
  EXPECT_TRUE(monitor_of_rectangle(monitors, -500, 0, 100, 100).is_null());

  // The script does nothing when the page has no __KORVO__ object; otherwise it calls runCallback
  // with the handler id and the event, its id and the raw payload JSON.
  EXPECT_EQ(
      page_event_script(7, "e", 3, R"({"a":1})"),
      R"(window.__KORVO__&&window.__KORVO__.core.runCallback(7,{"event":"e","id":3,"payload":{"a":1}});)");
}

class PlatformCommandsTest : public ::testing::Test {
 protected:
  std::unique_ptr<headless::TestApp> app;

  void SetUp() override {
    auto ctx = context();
    grant(ctx.access.table, {"plugin:event|emit",
                             "plugin:event|emit_to",
                             "plugin:event|listen",
                             "plugin:event|unlisten",
                             "plugin:app|name",
                             "plugin:app|version",
                             "plugin:app|identifier",
                             "plugin:app|bundle_type",
                             "plugin:window|start_dragging",
                             "plugin:window|internal_toggle_maximize",
                             "plugin:window|is_maximized",
                             "plugin:window|is_focused",
                             "plugin:window|is_visible",
                             "plugin:window|is_minimized",
                             "plugin:window|inner_size",
                             "plugin:window|outer_position",
                             "plugin:window|available_monitors",
                             "plugin:window|primary_monitor",
                             "plugin:window|current_monitor",
                             "plugin:window|monitor_from_point",
                             "plugin:window|get_all_windows",
                             "plugin:window|title",
                             "plugin:window|is_fullscreen"});
    // Child windows in a local context may also listen and unlisten, which the listener-lifetime
    // test relies on for child-1.
    for (const char* key : {"plugin:event|listen", "plugin:event|unlisten"}) {
      ctx.access.table.allowed[key].push_back({.windows = {"child-*"}, .context = {.local = true}});
    }
    auto started = headless::TestApp::start([ctx](BackendFactory backend) {
      AppBuilder builder;
      builder.setup([](const AppHandle& app) {
        // 900 by 700 is what inner_size reports below.
        return app.create_window({.label = "main", .url = kLocalPage, .width = 900, .height = 700});
      });
      return builder.build(ctx, std::move(backend));
    });
    ASSERT_TRUE(started.has_value());
    app = std::move(*started);
  }
};

TEST_F(PlatformCommandsTest, AppFacts) {
  EXPECT_EQ(app->call("main", "plugin:app|name"), Reply("Korvo Test"));
  EXPECT_EQ(app->call("main", "plugin:app|version"), Reply("1.2.3"));
  EXPECT_EQ(app->call("main", "plugin:app|identifier"), Reply("test.korvo.facilities"));
  // bundle_type is granted yet is not offered.
  EXPECT_EQ(app->call("main", "plugin:app|bundle_type"),
            Reply(std::unexpected("Command plugin:app|bundle_type not found")));
}

TEST_F(PlatformCommandsTest, PageEventsReachNativeListenersButNeverRaiseDeepLinks) {
  std::mutex lock;
  std::vector<std::string> heard;
  // Listeners may be called off the test thread, so the record is kept under a lock.
  auto record = [&](const std::string& payload) {
    std::lock_guard held(lock);
    heard.push_back(payload);
  };
  // The id of this native listener is used later to show that a page cannot remove it.
  auto native = app->handle().listen("page-said", record);
  app->handle().listen("deep-link://new-url", record);

  EXPECT_EQ(
      app->call("main", "plugin:event|emit", {{"event", "page-said"}, {"payload", {{"a", 1}}}}),
      Reply(nullptr));
  // emit_to with no payload reaches native listeners as null.
  EXPECT_EQ(app->call("main", "plugin:event|emit_to",
                      {{"target", {{"kind", "Any"}}}, {"event", "page-said"}}),
            Reply(nullptr));
  EXPECT_FALSE(
      app->call("main", "plugin:event|emit",
                {{"event", "deep-link://new-url"}, {"payload", {"korvo-staging://auth?code=x"}}})
          .has_value());
  EXPECT_FALSE(app->call("main", "plugin:event|emit", {{"event", "bad name"}}).has_value());
  {
    std::lock_guard held(lock);
    // Exactly the two page-said events arrived, and the refused emits added nothing.
    EXPECT_EQ(heard, (std::vector<std::string>{R"({"a":1})", "null"}));
  }

  auto id = app->call("main", "plugin:event|listen",
                      {{"event", "page-said"}, {"target", {{"kind", "Any"}}}, {"handler", 12}});
  // A page listener's id is an unsigned number.
  ASSERT_TRUE(id.has_value() && id->is_number_unsigned()) << (id ? id->dump() : id.error());
  EXPECT_EQ(app->call("main", "plugin:event|unlisten", {{"event", "page-said"}, {"eventId", *id}}),
            Reply(nullptr));

  // A page cannot take a native listener away.
  EXPECT_EQ(
      app->call("main", "plugin:event|unlisten", {{"event", "page-said"}, {"eventId", native}}),
      Reply(nullptr));
  // The native listener is still there after the page tried to unlisten its id.
  app->handle().emit("page-said", "2");
  std::lock_guard held(lock);
  EXPECT_EQ(heard.back(), "2");
}

// The page listeners of a window, counted in the core.
std::size_t page_listeners(headless::TestApp& app) {
  // Counts every entry in the core's table, the native listener included, as in 50 + 3 + 1 = 54
  // below.
  auto& core = *app.handle().core();
  std::lock_guard held(core.listeners_lock);
  return core.listeners.size();
}

TEST_F(PlatformCommandsTest, PageListenersDieWithTheirDocument) {
  ASSERT_EQ(app->handle().create_window({.label = "child-1", .url = kLocalPage}), Outcome());
  std::atomic<int> native_heard = 0;
  app->handle().listen("page-said", [&](const std::string&) { ++native_heard; });
  // Registers the given number of page listeners for one window, each with its own handler number.
  auto listen = [&](const std::string& window, int times) {
    for (int i = 0; i < times; ++i) {
      auto id = app->call(window, "plugin:event|listen", {{"event", "page-said"}, {"handler", i}});
      ASSERT_TRUE(id.has_value() && id->is_number_unsigned()) << (id ? id->dump() : id.error());
    }
  };
  // Listeners go asynchronously after the document changes, so the count is polled.
  auto document_gone = [&](const std::function<void()>& replace, std::size_t left) {
    replace();
    EXPECT_TRUE(app->wait_until([&] { return page_listeners(*app) == left; })) << left;
  };
  listen("main", 50);
  listen("child-1", 3);
  ASSERT_EQ(page_listeners(*app), 54u);

  // A navigation, a reload and a close each take the page's listeners, and
  // only that window's; the native one stays and still hears the page.
  document_gone([&] { ASSERT_TRUE(app->handle().window("main")->navigate(kLocalPage)); }, 4);
  // The navigation took main's 50, leaving child-1's 3 and the native one. Two more on main make
  // 6, and the reload brings the count back to 4.
  listen("main", 2);
  document_gone([&] { app->backend().reload("main"); }, 4);
  // Closing child-1 takes its 3, leaving only the native listener.
  document_gone([&] { app->backend().request_close("child-1"); }, 1);
  EXPECT_EQ(app->call("main", "plugin:event|emit", {{"event", "page-said"}}), Reply(nullptr));
  // Only this emit came after all page listeners had gone, and the native listener heard it.
  EXPECT_EQ(native_heard.load(), 1);

  // What a new document registers lives until that one goes, and unlisten
  // still takes it away before then.
  auto id = app->call("main", "plugin:event|listen", {{"event", "page-said"}, {"handler", 1}});
  ASSERT_TRUE(id.has_value());
  // The new page listener plus the native one make 2.
  EXPECT_EQ(page_listeners(*app), 2u);
  EXPECT_EQ(app->call("main", "plugin:event|unlisten", {{"event", "page-said"}, {"eventId", *id}}),
            Reply(nullptr));
  EXPECT_EQ(page_listeners(*app), 1u);
}

TEST_F(PlatformCommandsTest, WindowQueriesAndActions) {
  EXPECT_EQ(app->call("main", "plugin:window|is_maximized"), Reply(false));
  // Toggling makes main maximized, and the label argument names the window being queried.
  EXPECT_EQ(app->call("main", "plugin:window|internal_toggle_maximize"), Reply(nullptr));
  EXPECT_EQ(app->call("main", "plugin:window|is_maximized", {{"label", "main"}}), Reply(true));
  EXPECT_EQ(app->call("main", "plugin:window|start_dragging"), Reply(nullptr));
  EXPECT_EQ(app->call("main", "plugin:window|is_visible"), Reply(true));
  EXPECT_EQ(app->call("main", "plugin:window|is_minimized"), Reply(false));
  EXPECT_EQ(app->call("main", "plugin:window|is_fullscreen"), Reply(false));
  EXPECT_EQ(app->call("main", "plugin:window|inner_size"),
            Reply(Json{{"width", 900}, {"height", 700}}));
  // The headless window sits at 0,0.
  EXPECT_EQ(app->call("main", "plugin:window|outer_position"), Reply(Json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(app->call("main", "plugin:window|get_all_windows"), Reply(Json::array({"main"})));

  auto monitors = app->call("main", "plugin:window|available_monitors");
  ASSERT_TRUE(monitors.has_value());
  ASSERT_EQ(monitors->size(), 1u);
  // The headless backend offers one monitor of 1920 by 1080, which is the primary one and holds
  // main.
  EXPECT_EQ((*monitors)[0]["size"], (Json{{"width", 1920}, {"height", 1080}}));
  EXPECT_EQ(app->call("main", "plugin:window|primary_monitor"), Reply((*monitors)[0]));
  EXPECT_EQ(app->call("main", "plugin:window|current_monitor"), Reply((*monitors)[0]));
  // x 5000 is on no monitor, so the reply is null.
  EXPECT_EQ(app->call("main", "plugin:window|monitor_from_point", {{"x", 5000}, {"y", 5}}),
            Reply(nullptr));

  // A label that names no window is an error.
  EXPECT_EQ(app->call("main", "plugin:window|is_focused", {{"label", "nowhere"}}),
            Reply(std::unexpected("window not found: nowhere")));
  // title is granted yet is not offered.
  EXPECT_EQ(app->call("main", "plugin:window|title"),
            Reply(std::unexpected("Command plugin:window|title not found")));
}

}  // namespace
