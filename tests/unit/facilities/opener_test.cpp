#include "shell/facilities/opener.hpp"

#include <gtest/gtest.h>

#include "shell/headless/test_app.hpp"
#include "shell/scripts/page_scripts.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
using namespace std::chrono_literals;

TEST(OpenerExit, JudgedByTheExitCode) {
  using Exit = std::expected<ProcessExit, std::string>;
  const std::pair<Exit, Outcome> cases[] = {
      {ProcessExit{.code = 0}, Outcome()},
      {ProcessExit{.code = 4}, std::unexpected("xdg-open exited with status exit code: 4")},
      {ProcessExit{.signal = 9}, std::unexpected("xdg-open was ended by signal 9")},
      {std::unexpected("No such file or directory (os error 2)"),
       std::unexpected("failed to start xdg-open: No such file or directory (os error 2)")},
  };
  for (const auto& [exit, outcome] : cases) EXPECT_EQ(judge_opener_exit(exit), outcome);
  EXPECT_EQ(opener_argv("https://a.example/"),
            (std::vector<std::string>{"xdg-open", "https://a.example/"}));
}

TEST(OpenerScript, LinkClickScriptOnlyWhenSwitchedOn) {
  EXPECT_EQ(OpenerFacility(true).page_script(), std::string(opener_link_script()));
  EXPECT_TRUE(OpenerFacility(false).page_script().empty());
}

class OpenerFacilityTest : public ::testing::Test {
 protected:
  std::unique_ptr<headless::TestApp> app;

  // Window "main" on the web-app origin, with the scopes of the real table:
  // the scoped grant for that origin, the global scope for everyone.
  void SetUp() override {
    auto ctx = context();
    auto& table = ctx.access.table;
    grant(table, {"plugin:opener|open_url"}, 1);
    grant(table, {"plugin:opener|open_path"});
    table.command_scopes[1].allow = {{{"url", "https://*"}},
                                     {{"url", "http://localhost:3000"}},
                                     {{"url", "http://localhost:3000/*"}}};
    table.global_scopes["opener"].allow = {
        {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
    auto started = headless::TestApp::start([ctx](BackendFactory backend) {
      AppBuilder builder;
      builder.facility(std::make_unique<OpenerFacility>(true));
      builder.setup([](const AppHandle& app) {
        return app.create_window({.label = "main", .url = std::string(kWebOrigin) + "/desktop"});
      });
      return builder.build(ctx, std::move(backend));
    });
    ASSERT_TRUE(started.has_value());
    app = std::move(*started);
  }
};

TEST_F(OpenerFacilityTest, OpenUrlWithinTheScopes) {
  const char* opened[] = {"https://docs.example/a?b", "http://localhost:3000/x",
                          "mailto:a@b.example", "tel:+123", "http://plain.example/"};
  for (const char* url : opened) {
    EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", url}}), Reply(nullptr)) << url;
  }
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ssh://host", "HTTPS://x"};
  for (const char* url : refused) {
    EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", url}}),
              Reply(std::unexpected(std::string("Not allowed to open url ") + url)))
        << url;
  }
  std::vector<std::vector<std::string>> expected;
  for (const char* url : opened) expected.push_back({"xdg-open", url});
  EXPECT_EQ(app->backend().processes(), expected);
}

TEST_F(OpenerFacilityTest, ReplyFollowsTheOpenerAndOpenPathIsNotOffered) {
  app->backend().set_process_result([](const std::vector<std::string>&) {
    return std::expected<ProcessExit, std::string>(ProcessExit{.code = 3});
  });
  EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", "https://x.example/"}}),
            Reply(std::unexpected("xdg-open exited with status exit code: 3")));
  EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", 5}}),
            Reply(std::unexpected("invalid args `url` for command `plugin:opener|open_url`: "
                                  "invalid type: integer `5`, expected a string")));
  EXPECT_EQ(app->call("main", "plugin:opener|open_path", {{"path", "/etc"}}),
            Reply(std::unexpected("Command plugin:opener|open_path not found")));
}

TEST_F(OpenerFacilityTest, NativeOpeningWaitsOffTheMainThreadOnly) {
  auto* opener = app->handle().facility<OpenerFacility>();
  EXPECT_EQ(opener->open_url_with_default("https://login.example/"), Outcome());
  EXPECT_EQ(app->backend().processes().back(),
            (std::vector<std::string>{"xdg-open", "https://login.example/"}));

  std::optional<Outcome> on_main;
  app->on_loop([&] { on_main = opener->open_url_with_default("https://login.example/"); });
  ASSERT_TRUE(on_main.has_value());
  EXPECT_FALSE(on_main->has_value());

  std::promise<Outcome> done;
  app->on_loop([&] {
    opener->open_url_async(app->handle(), "https://async.example/",
                           [&](Outcome outcome) { done.set_value(outcome); });
  });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), Outcome());
}

}  // namespace
