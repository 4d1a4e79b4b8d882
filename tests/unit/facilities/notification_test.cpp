/*
 * Tests the toast XML reader and the notification facility built on it. parse_toast_xml accepts
 * one fixed toast shape, undoes the five named entities used here once, and refuses everything
 * else. The fixture starts an app with the notification facility and a main window on the web
 * origin. show_toast_xml turns a parsed toast into a backend notification whose click runs
 * xdg-open with the launch URL, while the page's notify command sends under the app's own identity
 * with no click action.
 */
#include "shell/facilities/notification.hpp"

#include <gtest/gtest.h>

#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;

// Builds the one accepted shape and pastes its arguments in unescaped. Callers therefore pass text
// already in XML form, and can also break the shape on purpose.
std::string toast(const std::string& launch, const std::string& title, const std::string& body) {
  return "<toast activationType=\"protocol\" launch=\"" + launch +
         "\"><visual><binding template=\"ToastGeneric\"><text>" + title + "</text><text>" + body +
         "</text></binding></visual></toast>";
}

TEST(ToastXml, ReadsTheTwoLinesAndTheLaunchUrlBack) {
  // Entities are undone in the launch attribute as well as in the text, so &amp;x=1 becomes &x=1.
  EXPECT_EQ(parse_toast_xml(toast("korvo-staging://notification?path=%2Fw1%2Fhome&amp;x=1",
                                  "a &amp; b &lt;c&gt;", "say &quot;hi&quot; &apos;now&apos;")),
            (ToastContent{.launch = "korvo-staging://notification?path=%2Fw1%2Fhome&x=1",
                          .title = "a & b <c>",
                          .body = "say \"hi\" 'now'"}));
  // Empty text elements give an empty title and body.
  EXPECT_EQ(parse_toast_xml(toast("korvo-staging://notification", "", "")),
            (ToastContent{.launch = "korvo-staging://notification"}));
  EXPECT_EQ(parse_toast_xml(toast("x", "&amp;lt;", "line\nbreak")),
            (ToastContent{.launch = "x", .title = "&lt;", .body = "line\nbreak"}))
      << "entities are undone once";
}

// Each entry breaks the shape in one way: no text at all, no activationType, a trailing space, a
// raw <, an entity outside the five, a numeric reference, a quote inside the launch value, and a
// third text element.
TEST(ToastXml, RefusesEveryOtherShape) {
  const std::string refused[] = {
      "",
      "<toast launch=\"x\"><visual><binding template=\"ToastGeneric\"><text>a</text><text>b</text>"
      "</binding></visual></toast>",
      toast("x", "a", "b") + " ",
      toast("x", "a<b", "c"),
      toast("x", "a", "b&nbsp;"),
      toast("x", "a", "b&#38;"),
      toast("x\"y", "a", "b"),
      toast("x", "a</text><text>b", "c"),
  };
  for (const auto& xml : refused) EXPECT_FALSE(parse_toast_xml(xml).has_value()) << xml;
}

class NotificationFacilityTest : public ::testing::Test {
 protected:
  std::unique_ptr<headless::TestApp> app;

  void SetUp() override {
    auto ctx = context();
    // batch is granted too, so its refusal in PageCommands comes from the command not being
    // offered, not from access.
    grant(ctx.access.table,
          {"plugin:notification|is_permission_granted", "plugin:notification|permission_state",
           "plugin:notification|request_permission", "plugin:notification|notify",
           "plugin:notification|show", "plugin:notification|batch"});
    auto started = headless::TestApp::start([ctx](BackendFactory backend) {
      AppBuilder builder;
      builder.facility(std::make_unique<NotificationFacility>());
      builder.setup([](const AppHandle& app) {
        return app.create_window({.label = "main", .url = std::string(kWebOrigin) + "/desktop"});
      });
      return builder.build(ctx, std::move(backend));
    });
    ASSERT_TRUE(started.has_value());
    app = std::move(*started);
  }
};

TEST_F(NotificationFacilityTest, ToastIsShownAndItsClickOpensTheLaunchUrl) {
  auto* facility = app->handle().facility<NotificationFacility>();
  const std::string launch = "korvo-staging://notification?path=%2Fw1%2Fhome";
  // The toast goes out under the app id given here.
  ASSERT_EQ(facility->show_toast_xml(app->handle(), "example.app.id",
                                     toast(launch, "Done &amp; dusted", "Task &lt;1&gt;")),
            Outcome());
  auto shown = app->backend().notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_id, "example.app.id");
  // The sender is the program whatever id the toast goes out under.
  EXPECT_EQ(shown[0].app_name, "Korvo Test");
  // The icon and desktop entry come from the app's identifier, not from the toast's id.
  EXPECT_EQ(shown[0].icon_name, "test.korvo.facilities");
  EXPECT_EQ(shown[0].desktop_entry, "test.korvo.facilities");
  EXPECT_EQ(shown[0].title, "Done & dusted");
  EXPECT_EQ(shown[0].body, "Task <1>");
  // Nothing is opened until the notification is clicked.
  EXPECT_TRUE(app->backend().processes().empty());

  app->backend().click_notification(0);
  // The launch runs asynchronously, so the test waits for the process to appear.
  ASSERT_TRUE(app->wait_until([&] { return !app->backend().processes().empty(); }));
  // The launch URL is passed as a single argument and is still percent-encoded.
  EXPECT_EQ(app->backend().processes()[0], (std::vector<std::string>{"xdg-open", launch}));
}

TEST_F(NotificationFacilityTest, FailuresReachTheCaller) {
  auto* facility = app->handle().facility<NotificationFacility>();
  // A shape the reader refuses fails before the backend is reached.
  EXPECT_FALSE(facility->show_toast_xml(app->handle(), "id", "<toast/>").has_value());
  // From here on the backend fails notifications, and its message reaches the caller unchanged.
  app->backend().fail("notification", "no notification service");
  EXPECT_EQ(facility->show_toast_xml(app->handle(), "id", toast("x", "a", "b")),
            Outcome(std::unexpected("no notification service")));
}

TEST_F(NotificationFacilityTest, PageCommands) {
  // Permission reads as granted, and a request also returns granted.
  EXPECT_EQ(app->call("main", "plugin:notification|is_permission_granted"), Reply(true));
  EXPECT_EQ(app->call("main", "plugin:notification|permission_state"), Reply("granted"));
  EXPECT_EQ(app->call("main", "plugin:notification|request_permission"), Reply("granted"));
  EXPECT_EQ(app->call("main", "plugin:notification|notify",
                      {{"options", {{"title", "Hello"}, {"body", "World"}}}}),
            Reply(nullptr));
  auto shown = app->backend().notifications();
  ASSERT_EQ(shown.size(), 1u);
  // Page notifications go out under the app's identifier.
  EXPECT_EQ(shown[0].app_id, "test.korvo.facilities");
  EXPECT_EQ(shown[0].app_name, "Korvo Test");
  EXPECT_EQ(shown[0].icon_name, "test.korvo.facilities");
  EXPECT_EQ(shown[0].desktop_entry, "test.korvo.facilities");
  EXPECT_EQ(shown[0].title, "Hello");
  EXPECT_EQ(shown[0].body, "World");
  // No click action is attached to a page notification.
  EXPECT_FALSE(shown[0].on_click);

  // A title that is not a string is refused.
  EXPECT_FALSE(
      app->call("main", "plugin:notification|notify", {{"options", {{"title", 5}}}}).has_value());
  EXPECT_EQ(app->call("main", "plugin:notification|batch"),
            Reply(std::unexpected("Command plugin:notification|batch not found")));
}

}  // namespace
