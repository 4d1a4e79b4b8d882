/*
 * Tests the opener facility, which opens URLs by running xdg-open. judge_opener_exit maps a
 * process outcome to the reply, and opener_argv builds the command line. open_url_target parses
 * the text, matches its serialised form against the command scope and the global opener scope, and
 * returns that form. Each URL accepted by open_url, by an unshowable navigation or by the native
 * calls becomes one xdg-open process recorded by the headless backend.
 */
#include "shell/facilities/opener.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/headless/test_app.hpp"
#include "shell/scripts/page_scripts.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
using namespace std::chrono_literals;

TEST(OpenerExit, JudgedByTheExitCode) {
  using Exit = std::expected<ProcessExit, std::string>;
  // A zero code means success. A non-zero code, a signal and a failed spawn each get their own
  // message, and the failed spawn's message is prefixed with failed to start xdg-open.
  const std::pair<Exit, Outcome> cases[] = {
      {ProcessExit{.code = 0}, Outcome()},
      {ProcessExit{.code = 4}, std::unexpected("xdg-open exited with status exit code: 4")},
      {ProcessExit{.signal = 9}, std::unexpected("xdg-open was ended by signal 9")},
      {std::unexpected("No such file or directory (os error 2)"),
       std::unexpected("failed to start xdg-open: No such file or directory (os error 2)")},
  };
  for (const auto& [exit, outcome] : cases) EXPECT_EQ(judge_opener_exit(exit), outcome);
  // The URL is one argument after the program name and is never split.
  EXPECT_EQ(opener_argv("https://a.example/"),
            (std::vector<std::string>{"xdg-open", "https://a.example/"}));
}

TEST(OpenerScript, LinkClickScriptOnlyWhenSwitchedOn) {
  // The link-click page script is given only when the facility is built with true.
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
    // open_url is granted with the id 1, the same key its command scope is stored under just
    // below; open_path gets no id.
    grant(table, {"plugin:opener|open_url"}, 1);
    grant(table, {"plugin:opener|open_path"});
    // The command scope allows any https URL and the local server on port 3000.
    table.command_scopes[1].allow = {{{"url", "https://*"}},
                                     {{"url", "http://localhost:3000"}},
                                     {{"url", "http://localhost:3000/*"}}};
    // The global scope adds mailto, tel and plain http as well.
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
  // Each URL matches one scope: https and localhost match the command scope, while mailto, tel and
  // plain http match the global one.
  const char* opened[] = {"https://docs.example/a?b", "http://localhost:3000/x",
                          "mailto:a@b.example", "tel:+123", "http://plain.example/"};
  for (const char* url : opened) {
    EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", url}}), Reply(nullptr)) << url;
  }
  // None of these matches a pattern, so each is refused with its text in the message.
  const char* refused[] = {"file:///etc/passwd", "javascript:alert(1)", "ssh://host"};
  for (const char* url : refused) {
    EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", url}}),
              Reply(std::unexpected(std::string("Not allowed to open url ") + url)))
        << url;
  }
  std::vector<std::vector<std::string>> expected;
  for (const char* url : opened) expected.push_back({"xdg-open", url});
  // Only the opened URLs started a process, in call order; a refusal starts nothing.
  EXPECT_EQ(app->backend().processes(), expected);
}

// The scopes see the serialisation, and the handler gets exactly that as its
// one argument; a text that does not parse opens nothing.
TEST(OpenUrlTarget, ParsedMatchedAndPassedInNormalForm) {
  AccessTable table;
  // Scope 1 allows https only and the global scope allows mailto and tel, so plain http is refused
  // in this test.
  table.command_scopes[1].allow = {{{"url", "https://*"}}};
  table.global_scopes["opener"].allow = {{{"url", "mailto:*"}}, {{"url", "tel:*"}}};
  using Target = std::expected<std::string, std::string>;
  const std::pair<const char*, Target> cases[] = {
      {"https://x.example/ -new-window", "https://x.example/%20-new-window"},
      {"mailto:evil.html#\nfile:///", "mailto:evil.html#file:///"},
      {"HTTPS://X.Example", "https://x.example/"},
      {"  https://x.example/a b\t", "https://x.example/a%20b"},
      {"tel:+1 555", "tel:+1 555"},
      {"file:///etc/passwd", std::unexpected("Not allowed to open url file:///etc/passwd")},
      {"http://x.example/", std::unexpected("Not allowed to open url http://x.example/")},
      {"Mailto:a@b.example", "mailto:a@b.example"},
      {"https://", std::unexpected("Not allowed to open url https://")},
      {"no scheme", std::unexpected("Not allowed to open url no scheme")},
      {"", std::unexpected("Not allowed to open url ")},
      {"https://[::1", std::unexpected("Not allowed to open url https://[::1")},
  };
  for (const auto& [text, target] : cases) {
    EXPECT_EQ(open_url_target(table, {1}, text), target) << text;
  }
  // Without the command scope only the global one is left.
  EXPECT_EQ(open_url_target(table, {}, "https://x.example/"),
            Target(std::unexpected("Not allowed to open url https://x.example/")));
  table.global_scopes["opener"].deny = {{{"url", "mailto:evil*"}}};
  EXPECT_EQ(open_url_target(table, {1}, "mailto:evil.html#\nfile:///"),
            Target(std::unexpected("Not allowed to open url mailto:evil.html#file:///")));
}

TEST_F(OpenerFacilityTest, OpenUrlPassesTheSerialisationAsOneArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.example/ -new-window", "https://x.example/%20-new-window"},
      {"mailto:evil.html#\nfile:///", "mailto:evil.html#file:///"},
      {"HTTPS://x", "https://x/"},
  };
  for (const auto& [text, target] : cases) {
    EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", text}}), Reply(nullptr)) << text;
    EXPECT_EQ(app->backend().processes().back(), (std::vector<std::string>{"xdg-open", target}));
  }
  EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", "not a url"}}),
            Reply(std::unexpected("Not allowed to open url not a url")));
  // The refused text started no process, so the count equals the number of accepted cases.
  EXPECT_EQ(app->backend().processes().size(), std::size(cases));
}

// A top-frame navigation to mailto: or tel: goes to the opener as the page's
// own open_url would; what the scopes refuse opens nothing.
TEST_F(OpenerFacilityTest, UnshowableNavigationsGoToTheOpenerWithinTheScopes) {
  // The space in the query is sent as %20.
  app->backend().unshowable_navigation("main", "mailto:a@b.example?subject=Hi there");
  app->backend().unshowable_navigation("main", "tel:+123");
  // sms: is in no scope, so only three of the four navigations open.
  app->backend().unshowable_navigation("main", "sms:+123");
  app->backend().unshowable_navigation("main", "mailto:evil.html#\nfile:///");
  std::vector<std::vector<std::string>> expected = {
      {"xdg-open", "mailto:a@b.example?subject=Hi%20there"},
      {"xdg-open", "tel:+123"},
      {"xdg-open", "mailto:evil.html#file:///"}};
  ASSERT_TRUE(app->wait_until([&] { return app->backend().processes().size() >= 3; }));
  // Each waits for its own opener on the blocking pool, in any order.
  auto opened = app->backend().processes();
  // Sorting both sides lets the comparison ignore the order in which the pool finished.
  std::sort(opened.begin(), opened.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opened, expected);

  // A page of another origin gets nothing opened.
  ASSERT_TRUE(app->handle().window("main")->navigate("https://other.example/"));
  app->backend().unshowable_navigation("main", "mailto:a@b.example");
  // Gives the loop one turn before the count is compared, so a navigation still queued there would
  // show.
  app->on_loop([] {});
  EXPECT_EQ(app->backend().processes().size(), expected.size());
}

TEST_F(OpenerFacilityTest, ReplyFollowsTheOpenerAndOpenPathIsNotOffered) {
  // Every process the backend starts now reports exit code 3.
  app->backend().set_process_result([](const std::vector<std::string>&) {
    return std::expected<ProcessExit, std::string>(ProcessExit{.code = 3});
  });
  EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", "https://x.example/"}}),
            Reply(std::unexpected("xdg-open exited with status exit code: 3")));
  // A url that is not a string is refused while the arguments are read.
  EXPECT_EQ(app->call("main", "plugin:opener|open_url", {{"url", 5}}),
            Reply(std::unexpected("invalid args `url` for command `plugin:opener|open_url`: "
                                  "invalid type: integer `5`, expected a string")));
  // open_path is granted in SetUp yet is not offered as a command.
  EXPECT_EQ(app->call("main", "plugin:opener|open_path", {{"path", "/etc"}}),
            Reply(std::unexpected("Command plugin:opener|open_path not found")));
}

TEST_F(OpenerFacilityTest, NativeOpeningWaitsOffTheMainThreadOnly) {
  auto* opener = app->handle().facility<OpenerFacility>();
  // Called from the test thread, the native call waits for xdg-open and succeeds.
  EXPECT_EQ(opener->open_url_with_default("https://login.example/"), Outcome());
  EXPECT_EQ(app->backend().processes().back(),
            (std::vector<std::string>{"xdg-open", "https://login.example/"}));

  std::optional<Outcome> on_main;
  // On the loop thread the same call returns an error instead of waiting there.
  app->on_loop([&] { on_main = opener->open_url_with_default("https://login.example/"); });
  ASSERT_TRUE(on_main.has_value());
  EXPECT_FALSE(on_main->has_value());

  std::promise<Outcome> done;
  app->on_loop([&] {
    // open_url_async may be called on the loop, and it reports through the callback.
    opener->open_url_async(app->handle(), "https://async.example/",
                           [&](Outcome outcome) { done.set_value(outcome); });
  });
  auto result = done.get_future();
  // The wait is bounded, so a callback that never comes fails the test instead of hanging it.
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), Outcome());
}

}  // namespace
