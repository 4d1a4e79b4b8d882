/*
 * Drives the command dispatcher through a started program app and its headless backend. The tests
 * check how argument errors, unknown names, inline commands and task commands answer the page. The
 * fixture's call always acts as the main window. The backend records processes, notifications and
 * folder pickers, so the tests can see side effects.
 */
#include <gtest/gtest.h>

#include "src/lib/dispatcher.hpp"
#include "tests/fixtures/program_app.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using shell::Reply;

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_program();
    ASSERT_TRUE(started) << started.error().message;
    app = std::move(*started);
  }
  Reply call(const std::string& command, json args) {
    return app->call("main", command, std::move(args));
  }

  // home is declared before app, so it is constructed before SetUp starts the program and
  // destroyed after app.
  testing::TempHome home;
  std::unique_ptr<shell::headless::TestApp> app;
};

constexpr const char* kWorkspace = "01234567-89ab-cdef-0123-456789abcdef";

// Each failing argument comes back as the exact text of the unexpected reply, in the form invalid
// args `key` for command `name`: reason. A missing key, a null, a wrong type and a negative index
// for a u64 each give their own reason, and for local_runner_interrupt the named key is
// workspaceId even though jobId is given.
TEST_F(DispatcherTest, SlotFailuresReachThePageWithTheirTexts) {
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"open_external",
       {{"url", 42}},
       "invalid args `url` for command `open_external`: invalid type: integer `42`, expected a "
       "string"},
      {"open_child_window", json::object(),
       "invalid args `path` for command `open_child_window`: command open_child_window missing "
       "required key path"},
      {"local_runner_project_branches",
       {{"workspaceId", kWorkspace}},
       "invalid args `environmentId` for command `local_runner_project_branches`: command "
       "local_runner_project_branches missing required key environmentId"},
      {"local_runner_project_branches",
       {{"workspaceId", kWorkspace}, {"environmentId", nullptr}},
       "invalid args `environmentId` for command `local_runner_project_branches`: invalid type: "
       "null, expected a "
       "string"},
      {"local_runner_interrupt",
       {{"jobId", 7}},
       "invalid args `workspaceId` for command `local_runner_interrupt`: command "
       "local_runner_interrupt missing "
       "required key workspaceId"},
      {"desktop_notification_permission", json::object(),
       "invalid args `request` for command `desktop_notification_permission`: command "
       "desktop_notification_permission missing required key request"},
      {"local_runner_choose_project",
       {{"workspaceId", kWorkspace}, {"folderIndexes", {-1}}},
       "invalid args `folderIndexes` for command `local_runner_choose_project`: invalid value: "
       "integer `-1`, "
       "expected u64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, c.args), std::unexpected(c.expected))
        << c.command << " " << c.args.dump();
  }
  // None of the rejected calls may start a process.
  EXPECT_TRUE(app->backend().processes().empty()) << "nothing was opened";
}

// command_run puts each known command either inline on the event loop or into a task, and answers
// nullopt for names it does not know. The lookup is exact, so case changes, a trailing space, a
// plugin command and the empty string are all unknown.
TEST(DispatcherTables, FourCommandsRunInlineAndThirteenAsTasks) {
  const std::vector<std::string> inline_commands = {
      "open_external", "desktop_notification_settings", "open_child_window", "start_desktop_auth"};
  const std::vector<std::string> task_commands = {
      "desktop_notification_send",  "desktop_notification_permission",
      "local_runner_status",        "local_runner_review",
      "local_runner_usage",         "local_runner_login",
      "local_runner_connect",       "local_runner_prepare",
      "local_runner_disconnect",    "local_runner_project_branches",
      "local_runner_wake",          "local_runner_interrupt",
      "local_runner_choose_project"};
  for (const auto& name : inline_commands) {
    EXPECT_EQ(command_run(name), CommandRun::inline_on_event_loop) << name;
  }
  for (const auto& name : task_commands) EXPECT_EQ(command_run(name), CommandRun::task) << name;
  for (std::string name :
       {"Local_runner_status", "local_runner_status ", "plugin:opener|open_url", ""}) {
    EXPECT_EQ(command_run(name), std::nullopt) << name;
  }
}

// Mis-spelled and unknown names get the same ACL refusal as local_runner_wake, which is a known
// task command but has no allow entry in the app manifest.
TEST_F(DispatcherTest, NamesAreMatchedExactly) {
  for (std::string name :
       {"Open_external", "open_external ", "local_runner_wake", "no_such_command"}) {
    EXPECT_EQ(call(name, {{"url", "https://example.com"}}),
              std::unexpected("Command " + name + " not allowed by ACL"));
  }
}

TEST_F(DispatcherTest, NotificationSettingsIgnoreTheirArguments) {
  // Arbitrary arguments are accepted and the reply is null. The only effect is one recorded
  // process: xdg-open with the notification settings URI.
  EXPECT_EQ(call("desktop_notification_settings", {{"anything", {1, 2}}}), Reply(nullptr));
  auto started = app->backend().processes();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"xdg-open", "ms-settings:notifications"}));
}

// A null taskPath is taken as absent rather than rejected as a wrong type, and one notification is
// sent.
TEST_F(DispatcherTest, NullTaskPathIsNoTaskPath) {
  EXPECT_EQ(
      call("desktop_notification_send", {{"title", "t"}, {"body", "b"}, {"taskPath", nullptr}}),
      Reply(nullptr));
  EXPECT_EQ(app->backend().notifications().size(), 1u);
}

TEST_F(DispatcherTest, TaskCommandsArePendingAtOnceAndReplyAsTheyEnd) {
  // The first call waits in the folder picker while the second completes.
  auto choose = app->invoke("main", "local_runner_choose_project",
                            {{"workspaceId", kWorkspace}, {"selectOnly", true}});
  // Waiting until the picker has opened before the second call ensures the first task is blocked
  // there.
  ASSERT_TRUE(app->wait_until([&] { return app->backend().picker_titles().size() == 1; }));
  EXPECT_EQ(call("desktop_notification_permission", {{"request", false}}), Reply("granted"));
  // A zero wait that still times out shows the first call is pending after the second has replied.
  // A nullopt picker answer then ends it with a null reply.
  EXPECT_EQ(choose.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  app->backend().queue_picker_answer(std::nullopt);
  ASSERT_EQ(choose.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(choose.get(), Reply(nullptr));
}

}  // namespace
}  // namespace korvo
