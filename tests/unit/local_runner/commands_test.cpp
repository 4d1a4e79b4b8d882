/*
 * Runs every local runner command through the LocalApp fixture and checks the frame each call
 * passes before its own work: argument parsing, the base URL from KORVO_DESKTOP_URL, the window
 * label, the calling page's origin and the workspace id, in that order. After the frame come
 * per-command checks such as the connection code's shape, the job id's length and the review
 * request's size. Other tests break the setup and runner locks, register a real shell child as a
 * runner to capture the lines sent to it, and call hand_off directly to see how a throwing body is
 * reported. On this platform most calls that get through end with the unsupported-platform
 * message.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include <gtest/gtest.h>

#include "shell/core/task.hpp"
#include "src/lib/shared.hpp"
#include "src/local_runner/hand_off.hpp"
#include "src/local_runner/local_project.hpp"
#include "src/local_runner/local_request.hpp"
#include "tests/unit/local_runner/child_process.hpp"
#include "tests/unit/local_runner/local_app.hpp"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* WS = "0a1b2c3d-0000-4000-8000-00000000000a";
// Forty-three characters drawn only from letters, digits, '-' and '_', which is the shape the
// connect check accepts.
constexpr const char* CODE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
const std::string UNSUPPORTED(UNSUPPORTED_PLATFORM_MESSAGE);
const std::string MAIN_ONLY(MAIN_WINDOW_ONLY_MESSAGE);

// The smallest valid arguments of each command, for workspace `ws`.
json valid_args(const std::string& command, const std::string& ws) {
  json args = {{"workspaceId", ws}};
  // Review and usage require a request key, but null is a valid value for it.
  if (command == "local_runner_review" || command == "local_runner_usage") args["request"] = json();
  if (command == "local_runner_login") args["provider"] = "codex";
  if (command == "local_runner_connect") args["code"] = CODE;
  // Any 36 bytes form a valid job id.
  if (command == "local_runner_interrupt") args["jobId"] = std::string(36, 'j');
  if (command == "local_runner_project_branches") args["environmentId"] = "env";
  return args;
}

// What each command answers after the frame on a fresh state.
shell::Reply valid_reply(const std::string& command) {
  if (command == "local_runner_status") return status_object();
  if (command == "local_runner_choose_project") {
    // With no token and no indexes there are no folders, so this check answers before the platform
    // does.
    return std::unexpected(std::string("Choose at least one source folder"));
  }
  return std::unexpected(UNSUPPORTED);
}

class LocalCommands : public testing::LocalApp {};

TEST_F(LocalCommands, ValidCallsFromMainGetTheirReplies) {
  for (const char* command : testing::kLocalCommands) {
    // Calls come from the main window on the main page unless a test passes another label.
    EXPECT_EQ(call(command, valid_args(command, WS)), valid_reply(command)) << command;
  }
}

TEST_F(LocalCommands, FrameOrder) {
  for (const std::string command : testing::kLocalCommands) {
    SCOPED_TRACE(command);
    // 1. Arguments: a missing workspace id is the shell's error, from any window.
    json no_workspace = valid_args(command, WS);
    no_workspace.erase("workspaceId");
    EXPECT_EQ(call(command, no_workspace, "child-1").error(),
              "invalid args `workspaceId` for command `" + command + "`: command " + command +
                  " missing required key workspaceId");
    // 2. The base URL, before the window is looked at.
    ::setenv("KORVO_DESKTOP_URL", "https://", 1);
    // A bad base URL is reported even from a child window with a bad workspace, which shows it is
    // checked first.
    EXPECT_EQ(call(command, valid_args(command, "bad"), "child-1").error(), "empty host");
    ::setenv("KORVO_DESKTOP_URL", "staging.korvo.example", 1);
    // A value without a scheme cannot be parsed as a URL at all.
    EXPECT_EQ(call(command, valid_args(command, WS)).error(), "relative URL without a base");
    ::unsetenv("KORVO_DESKTOP_URL");
    // 3. The label, before the workspace id.
    EXPECT_EQ(call(command, valid_args(command, "bad"), "child-1").error(), MAIN_ONLY);
    // 4. The window's URL is the calling document's, as its call reports it: the window's own
    // address, which a page can make as long as it likes, is not read for a call.
    backend().fail("current_url", "window is gone", "main");
    // The check moves on to the workspace, so the failing current_url is never consulted.
    EXPECT_EQ(call(command, valid_args(command, "bad")).error(), "Invalid workspace");
    backend().clear_faults();
    // 5. Its origin.
    for (const char* page : {"https://other.example/desktop", "http://staging.korvo.example/",
                             "https://staging.korvo.example:8443/"}) {
      // A different host, plain http or a non-default port are each refused as not the main
      // window.
      navigate("main", page);
      EXPECT_EQ(call(command, valid_args(command, "bad")).error(), MAIN_ONLY) << page;
    }
    // An explicit port 443 and a different path still count as the same origin.
    navigate("main", "https://staging.korvo.example:443/other/path");
    // 6. The workspace id.
    EXPECT_EQ(call(command, valid_args(command, "{" + std::string(WS) + "}")).error(),
              "Invalid workspace");
    // None of the refused calls created anything.
    EXPECT_FALSE(fs::exists(data_.path() / "example.korvo.desktop.staging"));
    EXPECT_EQ(call(command, valid_args(command, WS)), valid_reply(command));
    navigate("main", testing::kMainUrl);
    // The staging data folder is removed so the next command starts from an empty disk.
    fs::remove_all(data_.path() / "example.korvo.desktop.staging");
  }
}

TEST_F(LocalCommands, ValidationRunsBeforeOwnChecks) {
  struct Case {
    const char* command;
    json args;
    std::string own_check;
  };
  const Case cases[] = {
      {"local_runner_login", {{"provider", "Codex"}}, "Unknown local harness"},
      {"local_runner_connect", {{"code", "short"}}, "Invalid connection code"},
      {"local_runner_interrupt", {{"jobId", "short"}}, "Invalid job"},
      {"local_runner_review",
       {{"request", std::string(9000, 'x')}},
       "Local review request is too large"},
      {"local_runner_choose_project",
       {{"name", ""}},
       "Enter a project name of up to 100 characters"},
  };
  for (const auto& c : cases) {
    json bad = c.args;
    bad["workspaceId"] = "not-a-workspace";
    // With a bad workspace, the workspace or window error answers before the command's own check.
    EXPECT_EQ(call(c.command, bad).error(), "Invalid workspace") << c.command;
    EXPECT_EQ(call(c.command, bad, "child-1").error(), MAIN_ONLY) << c.command;
    json good = c.args;
    good["workspaceId"] = WS;
    EXPECT_EQ(call(c.command, good).error(), c.own_check) << c.command;
  }
}

TEST_F(LocalCommands, StatusObject) {
  const auto reply = call("local_runner_status", {{"workspaceId", WS}, {"environmentId", "any"}});
  ASSERT_TRUE(reply);
  // Keys appear in sorted order in the compact text, and the environmentId argument has no effect
  // on it.
  EXPECT_EQ(compact_json(*reply),
            "{\"available\":false,\"capabilities\":[],\"connected\":false,\"error\":\"" +
                UNSUPPORTED + "\",\"supported\":false,\"unusable\":true}");
}

TEST_F(LocalCommands, ReviewSizeBoundary) {
  const auto review = [&](json request) {
    return call("local_runner_review", {{"workspaceId", WS}, {"request", std::move(request)}});
  };
  // {"k":"…"} is 8 bytes around its text.
  EXPECT_EQ(review({{"k", std::string(8184, 'a')}}).error(), UNSUPPORTED);
  EXPECT_EQ(review({{"k", std::string(8185, 'a')}}).error(), "Local review request is too large");
  std::string euros;
  for (int i = 0; i < 2728; ++i) euros += "\u20ac";  // 8184 bytes
  // The limit counts UTF-8 bytes of the compact text, not characters: 2728 three-byte characters
  // fill it exactly.
  EXPECT_EQ(review({{"k", euros}}).error(), UNSUPPORTED);
  EXPECT_EQ(review({{"k", euros + "a"}}).error(), "Local review request is too large");
  // A null request passes, but leaving the key out is an argument error.
  EXPECT_EQ(review(nullptr).error(), UNSUPPORTED);
  EXPECT_EQ(call("local_runner_review", {{"workspaceId", WS}}).error(),
            "invalid args `request` for command `local_runner_review`: command "
            "local_runner_review missing required key request");
  // Usage has no limit.
  EXPECT_EQ(call("local_runner_usage", {{"workspaceId", WS}, {"request", std::string(20000, 'a')}})
                .error(),
            UNSUPPORTED);
}

TEST_F(LocalCommands, ReviewRequestNestedAsDeepAsItsSizeAllowsReachesItsSizeCheck) {
  const auto wrapped = [](json value, int times) {
    for (int i = 0; i < times; ++i) value = json::array({std::move(value)});
    return value;
  };
  const auto review = [&](json request) {
    // Built by moves: a list would copy the request, recursively.
    json args = {{"workspaceId", WS}};
    args["request"] = std::move(request);
    return call("local_runner_review", std::move(args));
  };
  // 4096 arrays, one inside the other, are 8192 compact bytes.
  json deepest = wrapped(json::array(), 4095);
  // Each nesting level adds an opening and a closing bracket, so 4096 levels make 8192 bytes.
  ASSERT_EQ(compact_json(deepest).size(), 8192u);
  EXPECT_EQ(review(std::move(deepest)).error(), UNSUPPORTED);
  // A 0 inside 4096 arrays adds one byte, making 8193.
  EXPECT_EQ(review(wrapped(0, 4096)).error(), "Local review request is too large");
  // Deeper than the channel reads values: still the size check's answer, after the frame's.
  for (int levels : {4097, 200000}) {
    SCOPED_TRACE(levels);
    // Even at 200000 levels, the reply is the size message rather than a parse or depth error.
    EXPECT_EQ(review(wrapped(json::array(), levels - 1)).error(),
              "Local review request is too large");
    // Each built anew: a copy would recurse.
    const auto args = [&](std::string_view workspace) {
      json made = {{"workspaceId", workspace}};
      made["request"] = wrapped(json::array(), levels - 1);
      return made;
    };
    // Window and workspace errors still come first for these deep requests, and usage, which has
    // no limit, accepts them.
    EXPECT_EQ(call("local_runner_review", args(WS), "child-1").error(), MAIN_ONLY);
    EXPECT_EQ(call("local_runner_review", args("bad")).error(), "Invalid workspace");
    EXPECT_EQ(call("local_runner_usage", args(WS)).error(), UNSUPPORTED);
  }
}

TEST_F(LocalCommands, OwnChecks) {
  struct Case {
    const char* command;
    const char* key;
    json value;
    std::string reply;
  };
  const std::string code(CODE);
  // Providers match only exact lowercase names. A connection code must be exactly 43 characters
  // and refuses '+', '/' and '='. A job id must be exactly 36 bytes of any content, so a
  // three-byte character plus 33 letters passes.
  const Case cases[] = {
      {"local_runner_login", "provider", "claude-code", UNSUPPORTED},
      {"local_runner_login", "provider", "open-code", UNSUPPORTED},
      {"local_runner_login", "provider", "codex", UNSUPPORTED},
      {"local_runner_login", "provider", "codex ", "Unknown local harness"},
      {"local_runner_login", "provider", "Claude-Code", "Unknown local harness"},
      {"local_runner_connect", "code", code, UNSUPPORTED},
      {"local_runner_connect", "code", code.substr(0, 42) + "+", "Invalid connection code"},
      {"local_runner_connect", "code", code.substr(0, 42) + "/", "Invalid connection code"},
      {"local_runner_connect", "code", code.substr(0, 42) + "=", "Invalid connection code"},
      {"local_runner_connect", "code", code.substr(0, 42), "Invalid connection code"},
      {"local_runner_connect", "code", code + "A", "Invalid connection code"},
      {"local_runner_interrupt", "jobId", std::string(36, '\x01'), UNSUPPORTED},
      {"local_runner_interrupt", "jobId", std::string(35, 'j'), "Invalid job"},
      {"local_runner_interrupt", "jobId", std::string(37, 'j'), "Invalid job"},
      {"local_runner_interrupt", "jobId", "\u20ac" + std::string(33, 'j'), UNSUPPORTED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.command, {{"workspaceId", WS}, {c.key, c.value}}).error(), c.reply)
        << c.command << " " << c.value.dump();
  }
}

TEST_F(LocalCommands, ProjectBranchesNeedsItsEnvironment) {
  const std::string missing =
      "invalid args `environmentId` for command `local_runner_project_branches`: command "
      "local_runner_project_branches missing required key environmentId";
  EXPECT_EQ(call("local_runner_project_branches", {{"workspaceId", WS}}).error(), missing);
  // The key must be present and must be a string; null is refused.
  EXPECT_EQ(call("local_runner_project_branches", {{"workspaceId", WS}, {"environmentId", nullptr}})
                .error(),
            "invalid args `environmentId` for command `local_runner_project_branches`: invalid "
            "type: null, expected a string");
}

TEST_F(LocalCommands, DisconnectCreatesTheWorkspaceFolderOnce) {
  const fs::path dir = root() / WS;
  // Disconnect creates the workspace folder before it reaches the platform check.
  EXPECT_EQ(call("local_runner_disconnect", {{"workspaceId", WS}}).error(), UNSUPPORTED);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(call("local_runner_disconnect", {{"workspaceId", WS}}).error(), UNSUPPORTED);
  // The second call finds the folder already there and adds nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
}

TEST_F(LocalCommands, DisconnectReportsACreationFailure) {
  // A plain file sits where a folder on the way to root() must go, so creating that folder fails
  // with the system's text.
  testing::write_file(data_.path() / "example.korvo.desktop.staging" / "local-execution", "file");
  EXPECT_EQ(call("local_runner_disconnect", {{"workspaceId", WS}}).error(),
            "Not a directory (os error 20)");
}

TEST_F(LocalCommands, UnresolvedDataDirectoryIsUnknownPath) {
  const char* home = std::getenv("HOME");
  const std::optional<std::string> saved_home =
      home ? std::optional<std::string>(home) : std::nullopt;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  // With neither variable set, every command that needs the data folder answers this text.
  EXPECT_EQ(call("local_runner_disconnect", {{"workspaceId", WS}}).error(), "unknown path");
  EXPECT_EQ(call("local_runner_wake", {{"workspaceId", WS}}).error(), "unknown path");
  EXPECT_EQ(call("local_runner_choose_project", {{"workspaceId", WS}, {"loadOnly", true}}).error(),
            "unknown path");
  // HOME is put back so later tests can resolve the data folder.
  if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
}

TEST_F(LocalCommands, WakeAndInterruptLookForAConnection) {
  for (const char* command : {"local_runner_wake", "local_runner_interrupt"}) {
    json args = valid_args(command, WS);
    args["environmentId"] = "env-1";
    // With an environment id and no connection, nothing is created on disk.
    EXPECT_EQ(call(command, args).error(), "This project is not connected on this computer");
    EXPECT_FALSE(fs::exists(root())) << command;
  }
  // Without an environment id, wake creates the workspace folder and goes on.
  EXPECT_EQ(call("local_runner_wake", valid_args("local_runner_wake", WS)).error(), UNSUPPORTED);
  EXPECT_TRUE(fs::is_directory(root() / WS));
}

TEST_F(LocalCommands, RegisteredRunnerReceivesTheLines) {
  const fs::path dir = root() / "FFFFFFFF-0000-4000-8000-000000000000";
  // The runner is found through the connection's workspaceId, not through the folder name.
  testing::write_file(
      dir / "connection.json",
      std::string("{\"workspaceId\":\"") + WS + "\",\"projects\":[{\"environmentId\":\"env-1\"}]}");
  const fs::path out = data_.path() / "runner-input";
  testing::Child child = testing::start_reader("cat > '" + out.string() + "'");
  ASSERT_GT(child.pid, 0);
  (*state_->shared->runners.lock())
      ->emplace(dir.string(), RunnerProcess(child.pid, child.stdin_fd));

  EXPECT_EQ(call("local_runner_wake", {{"workspaceId", WS}}), json({{"accepted", true}}));
  // The id is 32 hex characters followed by a quote, a backslash, a newline and a tab, making 36
  // bytes.
  const std::string job = "0123456789abcdef0123456789abcdef\"\\\n\t";
  ASSERT_EQ(job.size(), 36u);
  EXPECT_EQ(call("local_runner_interrupt",
                 {{"workspaceId", WS}, {"environmentId", "env-1"}, {"jobId", job}}),
            json({{"accepted", true}}));
  (*state_->shared->runners.lock())->clear();
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  std::ifstream in(out, std::ios::binary);
  std::stringstream got;
  got << in.rdbuf();
  // Each message arrives as one line of compact JSON with sorted keys, and the id's quote,
  // backslash, newline and tab are escaped.
  EXPECT_EQ(got.str(),
            "{\"type\":\"wake\"}\n{\"jobId\":\"0123456789abcdef0123456789abcdef\\\"\\\\\\n\\t\","
            "\"type\":\"interrupt\"}\n");
}

TEST_F(LocalCommands, BrokenSetupLockAnswersItsSentence) {
  break_lock(*state_->setup);
  const std::string broken = "Local setup is unavailable";
  EXPECT_EQ(call("local_runner_disconnect", {{"workspaceId", WS}}).error(), broken);
  // Disconnect checks the lock before it creates the workspace folder.
  EXPECT_FALSE(fs::exists(root())) << "disconnect must not create with a broken lock";
  for (const char* command : testing::kLocalCommands) {
    const std::string name = command;
    // Only these four commands, plus scratch below, take the setup lock; every other command keeps
    // its usual reply.
    const bool uses_setup = name == "local_runner_login" || name == "local_runner_connect" ||
                            name == "local_runner_prepare" || name == "local_runner_disconnect";
    EXPECT_EQ(call(command, valid_args(command, WS)),
              uses_setup ? shell::Reply(std::unexpected(broken)) : valid_reply(command))
        << command;
  }
  EXPECT_EQ(call("local_runner_choose_project", {{"workspaceId", WS}, {"scratch", true}}).error(),
            broken);
  // It stays broken.
  EXPECT_EQ(call("local_runner_login", valid_args("local_runner_login", WS)).error(), broken);
}

TEST_F(LocalCommands, BrokenRunnersLockAnswersItsSentence) {
  break_lock(state_->shared->runners);
  for (const char* command : {"local_runner_wake", "local_runner_interrupt"}) {
    // Only wake and interrupt use the runner map, so login is not affected.
    EXPECT_EQ(call(command, valid_args(command, WS)).error(), "Local runner state is unavailable");
  }
  EXPECT_EQ(call("local_runner_login", valid_args("local_runner_login", WS)).error(), UNSUPPORTED);
}

TEST_F(LocalCommands, StartupTaskLeavesTheStateAlone) {
  const auto before = std::make_tuple(state_->shared.get(), state_->setup.get());
  // The task must not swap out the shared state or the setup lock, and must leave every map, the
  // quitting flag and the lock as they were.
  spawn_startup_task(handle());
  EXPECT_EQ(std::make_tuple(state_->shared.get(), state_->setup.get()), before);
  EXPECT_TRUE((*state_->shared->runners.lock())->empty());
  EXPECT_TRUE((*state_->shared->background.lock())->empty());
  EXPECT_TRUE((*state_->folder_selections.lock())->empty());
  EXPECT_FALSE(state_->shared->quitting.load());
  EXPECT_FALSE(state_->setup->is_broken());
}

shell::Task<void> run_hand_off(shell::AppHandle app, std::shared_ptr<SetupLock> setup,
                               std::optional<std::string> failure_reply,
                               std::promise<shell::Reply> done) {
  // The body takes the lock and throws while it is held, so hand_off sees the exception and the
  // lock is left broken.
  auto body = [setup]() -> shell::Reply {
    auto held = setup->lock();
    throw std::runtime_error("disk on fire");
  };
  // With no failure reply, hand_off answers with the failed-task text; otherwise it answers with
  // the given reply.
  done.set_value(co_await hand_off(app, "usage_task", body, failure_reply));
}

TEST_F(LocalCommands, BodyThatThrowsRepliesTheFailedTaskTextAndBreaksItsLock) {
  std::promise<shell::Reply> done;
  auto reply = done.get_future();
  shell::spawn(handle(), run_hand_off(handle(), state_->setup, std::nullopt, std::move(done)));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto text = reply.get();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(),
            shell::failed_task_text("usage_task",
                                    std::make_exception_ptr(std::runtime_error("disk on fire"))));
  // The broken lock stays broken for later commands, as prepare shows.
  EXPECT_TRUE(state_->setup->is_broken());
  EXPECT_EQ(call("local_runner_prepare", valid_args("local_runner_prepare", WS)).error(),
            "Local setup is unavailable");

  std::promise<shell::Reply> usage;
  auto usage_reply = usage.get_future();
  // A fresh lock keeps this case apart from the lock the first case broke.
  auto fresh = std::make_shared<SetupLock>("x");
  shell::spawn(handle(),
               run_hand_off(handle(), fresh, "Local usage is unavailable", std::move(usage)));
  ASSERT_EQ(usage_reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(usage_reply.get().error(), "Local usage is unavailable");
}

}  // namespace
}  // namespace korvo
