/*
 * Tests the shell's app core through the headless TestApp, which starts an app from a builder
 * callback and drives its loop. AppBuilder is checked for facility init order, for setup running
 * before the ready event, and for how a setup or facility failure ends the run. ChannelTest builds
 * one app with an access table, a recording facility and its own invoke handler. It sends calls as
 * structured messages or raw text and compares the Reply each future yields, covering the invoke
 * key, parse failures, the size and depth bounds, origin-based access and what the page scripts
 * carry. Stderr is captured in several tests to check that a refused message logs exactly one
 * line. The RunLoop tests cover exit requests that are prevented, a pending message box, and
 * closing the last window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/json_walk.hpp"
#include "shell/headless/test_app.hpp"

namespace shell {
namespace {

using headless::TestApp;

// A context whose access table lets window "main" call `allowed` from any
// page of the test origin.
AppContext test_context(std::vector<std::string> allowed) {
  AppContext context;
  context.settings.bundle_identifier = "example.test.shell";
  context.page_api_scripts = {"page();"};
  // The two placeholders are expected to come out as the run's invoke key and
  // kPageMessageLimits.max_bytes, as OnlyTheChannelScriptCarriesTheInvokeKey checks.
  context.channel_script = "key('__KORVO_INVOKE_KEY__', __KORVO_MESSAGE_LIMIT__);";
  for (auto& key : allowed) {
    // Each allowed command gets a single entry naming only window "main" and a non-local page of
    // the test origin, so calls from other windows or origins are refused.
    context.access.table.allowed[key].push_back(AccessEntry{
        .windows = {"main"}, .context = PageContext{.local = false, .url = "https://app.test"}});
  }
  return context;
}

// Logs its init into a shared vector and answers only "ping", with a reply naming itself.
// Returning false for every other command lets such calls come back as not found.
class RecordingFacility : public Facility {
 public:
  RecordingFacility(std::string name, std::vector<std::string>& log)
      : name_(std::move(name)), log_(log) {}
  std::string_view name() const override { return name_; }
  Outcome init(const AppHandle&) override {
    log_.push_back("init " + name_);
    return {};
  }
  bool handle_command(std::string_view command, Invoke& call) override {
    if (command != "ping") return false;
    call.resolve("pong from " + name_);
    return true;
  }

 private:
  std::string name_;
  // Held by reference, so the vector has to outlive the facility.
  std::vector<std::string>& log_;
};

WindowParams main_window() {
  return WindowParams{.label = "main", .url = "https://app.test/desktop", .title = "Test"};
}

// State is keyed by its type: a second int is refused even though its value differs, while a
// string is still accepted.
TEST(AppBuilder, RefusesASecondStateOfTheSameType) {
  AppBuilder builder;
  EXPECT_TRUE(builder.manage(std::make_shared<int>(1)));
  EXPECT_FALSE(builder.manage(std::make_shared<int>(2)));
  EXPECT_TRUE(builder.manage(std::make_shared<std::string>("other type")));
}

TEST(AppBuilder, InitialisesFacilitiesInOrderAndRunsSetupBeforeReady) {
  std::vector<std::string> log;
  auto started = TestApp::start(
      [&](BackendFactory backend) {
        AppBuilder builder;
        builder.facility(std::make_unique<RecordingFacility>("first", log));
        builder.facility(std::make_unique<RecordingFacility>("second", log));
        builder.setup([&](const AppHandle& app) -> Outcome {
          log.push_back("setup");
          return app.create_window(main_window());
        });
        return builder.build(test_context({}), backend);
      },
      [&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ready) log.push_back("ready");
      });
  ASSERT_TRUE(started);
  // Facilities are initialised in the order they were added, then setup runs, and only after that
  // is the ready event delivered.
  EXPECT_EQ(log, (std::vector<std::string>{"init first", "init second", "setup", "ready"}));
  EXPECT_TRUE((*started)->backend().window("main"));
}

TEST(AppBuilder, SetupFailureEndsTheLoopWithItsText) {
  auto started = TestApp::start([](BackendFactory backend) {
    AppBuilder builder;
    // An error from setup ends the loop, and wait_for_end hands back that same text as the error.
    builder.setup([](const AppHandle&) -> Outcome { return std::unexpected("no main window"); });
    return builder.build(test_context({}), backend);
  });
  ASSERT_TRUE(started);
  auto ended = (*started)->wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(std::string("no main window")));
}

TEST(AppBuilder, FacilityEndingTheBuildIsReportedWithItsCode) {
  // Ends the build from inside init with code 0, standing for a run that is handed over elsewhere.
  class HandOver : public Facility {
    std::string_view name() const override { return "single-instance"; }
    Outcome init(const AppHandle& app) override {
      app.end_during_build(0);
      return {};
    }
  };
  AppBuilder builder;
  builder.facility(std::make_unique<HandOver>());
  bool backend_made = false;
  auto built = builder.build(test_context({}),
                             [&]() -> std::expected<std::unique_ptr<Backend>, std::string> {
                               backend_made = true;
                               return std::make_unique<headless::HeadlessBackend>();
                             });
  // The build fails with end_with_code 0, and backend_made stays false, so the backend factory is
  // only called after every facility has initialised.
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().end_with_code, 0);
  EXPECT_FALSE(backend_made);
}

// One app per test, with the access table allowing six commands for window "main". Some of those
// commands have no handler, so allowed calls can still come back as not found.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestApp::start([&](BackendFactory backend) {
      AppBuilder builder;
      builder.facility(std::make_unique<RecordingFacility>("probe", log));
      builder.invoke_handler([this](Invoke& call) {
        if (call.command() == "held") {
          // Keeps a copy of the call so the test can answer it later. Returning true stops the
          // router from answering it as not found.
          held = std::make_unique<Invoke>(call);
          return true;
        }
        if (call.command() == "throws") throw std::runtime_error("no such thing");
        if (call.command() != "echo") return false;
        // echo answers with a copy of its arguments, which lets tests see exactly what arguments
        // were read.
        call.resolve(copy_json(call.args()));
        return true;
      });
      builder.setup([](const AppHandle& app) { return app.create_window(main_window()); });
      return builder.build(test_context({"echo", "held", "throws", "unknown_own",
                                         "plugin:probe|ping", "plugin:probe|nothing"}),
                           backend);
    });
    ASSERT_TRUE(started);
    app = std::move(*started);
  }
  std::vector<std::string> log;
  std::unique_ptr<TestApp> app;
  std::unique_ptr<Invoke> held;  // the loop's until the test takes it there
};

TEST_F(ChannelTest, RoutesAllowedCommandsAndRefusesTheRest) {
  struct Case {
    std::string command;
    Reply expected;
  };
  // "Echo" differs from the allowed "echo" only in case and is refused, so access matching is case
  // sensitive. "unknown_own" and "plugin:probe|nothing" pass the access check, but their handlers
  // return false, so they are reported as not found.
  std::vector<Case> cases = {
      {"echo", nlohmann::json{{"a", 1}}},
      {"Echo", std::unexpected("Command Echo not allowed by ACL")},
      {"unknown_own", std::unexpected("Command unknown_own not found")},
      {"plugin:probe|ping", "pong from probe"},
      {"plugin:probe|nothing", std::unexpected("Command plugin:probe|nothing not found")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app->call("main", c.command, {{"a", 1}}), c.expected) << c.command;
  }
}

TEST_F(ChannelTest, ChildWindowIsRefusedByTheAccessCheck) {
  app->on_loop([&] {
    (void)app->backend().create_window(
        WindowParams{.label = "child-1", .url = "https://app.test/x"}, {}, {});
  });
  // child-1 is not in the access entry's window list, so even an allowed command is refused there.
  EXPECT_EQ(app->call("child-1", "echo"),
            std::unexpected(std::string("Command echo not allowed by ACL")));
}

TEST_F(ChannelTest, MessageWithoutTheInvokeKeyGetsNoReplyAndOneLine) {
  const nlohmann::json body = {{"cmd", "echo"}, {"args", nlohmann::json::object()}};
  // Tries a forged key, an empty key, the real key with one extra character, and the real key
  // missing its first character. Every one of these near misses must be dropped.
  for (const std::string& key : {std::string("forged"), std::string(), app->invoke_key() + "x",
                                 app->invoke_key().substr(1)}) {
    testing::internal::CaptureStderr();
    auto reply = app->invoke_raw("main", body, key);
    // A later call is answered, so the forged one has been handled by then.
    EXPECT_TRUE(app->call("main", "echo"));
    std::string err = testing::internal::GetCapturedStderr();
    // The dropped call's reply channel is released without an answer.
    EXPECT_THROW(reply.get(), std::future_error) << key;
    EXPECT_NE(err.find("dropped a page message without this run's invoke key"), std::string::npos)
        << key;
    // Exactly one newline means each dropped message logs a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << key;
  }
}

// nested_arrays(3) gives "[[[]]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(ChannelTest, AKeyedCallThatCannotBeReadIsAnsweredWhyWithOneLine) {
  struct Case {
    std::string name;
    std::string body;
    std::string sentence;  // the whole reply, or its start when it ends in "..."
  };
  const std::string big = std::to_string(kPageMessageLimits.max_bytes);
  // A missing cmd gets the same answer as a cmd of the wrong type. The 6 MiB body holds 6291456
  // characters of padding, well past the byte bound.
  std::vector<Case> cases = {
      {"cmd a number", R"({"cmd":42})", "the call's command is not a string"},
      {"cmd null", R"({"cmd":null})", "the call's command is not a string"},
      {"cmd an object", R"({"cmd":{"a":"echo"}})", "the call's command is not a string"},
      {"cmd absent", R"({"args":{}})", "the call's command is not a string"},
      {"bytes a string", R"({"cmd":"echo","bytes":"true"})",
       "the call's bytes marker is not a boolean"},
      {"a body of 6 MiB", R"({"cmd":"echo","args":")" + std::string(6 << 20, 'a') + "\"}",
       "the call is larger than " + big + " bytes"},
      {"invalid JSON", R"({"cmd":"echo",)",
       "the call is not readable JSON text: EOF while parsing an object at line 1 column 14"},
      {"trailing text", R"({"cmd":"echo"} {})",
       "the call is not readable JSON text: trailing characters at line 1 column 16"},
      {"a lone surrogate", R"({"cmd":"echo","args":{"t":"\ud83d"}})",
       "the call is not readable JSON text: invalid unicode code point..."},
      {"an empty body", "", "the call is not readable JSON text: EOF while parsing a value..."},
      {"an array", R"(["echo"])", "the call is not a JSON object"},
      {"a string", R"("echo")", "the call is not a JSON object"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto reply = app->invoke_text("main", c.body);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    auto answered = reply.get();
    ASSERT_FALSE(answered) << c.name;
    // A sentence ending in "..." loses those three dots and is compared only as a prefix of the
    // reply.
    if (c.sentence.ends_with("...")) {
      EXPECT_TRUE(answered.error().starts_with(c.sentence.substr(0, c.sentence.size() - 3)))
          << c.name << ": " << answered.error();
    } else {
      EXPECT_EQ(answered.error(), c.sentence) << c.name;
    }
    EXPECT_NE(err.find("refused a page message"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    // The app stays up and answers the next call.
    EXPECT_EQ(app->call("main", "echo", {{"a", 1}}), Reply(nlohmann::json{{"a", 1}})) << c.name;
  }
}

TEST_F(ChannelTest, AHandlerThatThrowsBeforeAnsweringStillAnswersTheCall) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(app->call("main", "throws", nlohmann::json::object()),
            Reply(std::unexpected(std::string("the call failed: no such thing"))));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "a page call failed: no such thing (window main)\n");
  EXPECT_EQ(app->call("main", "echo", {{"a", 1}}), Reply(nlohmann::json{{"a", 1}}));
}

// Up to the bound the arguments come back whole. Past it, own commands get a marker in place of
// the too-deep part, facility commands are refused with a reason, and an unlisted command is
// refused by the access check before any of that.
TEST_F(ChannelTest, ArgumentsNestedToTheBoundAreReadAndDeeperOnesStandAsTooDeep) {
  const std::string head = R"({"cmd":"echo","args":{"v":)";
  // The message and its arguments are two levels of the bound.
  const std::size_t deepest = kPageMessageLimits.max_depth - 2;
  auto reply = app->invoke_text("main", head + nested_arrays(deepest) + "}}");
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answered = reply.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(write_json(*answered), R"({"v":)" + nested_arrays(deepest) + "}");

  // An own command gets the value with its deepest part read past, at any depth; a value
  // beside it is kept.
  for (std::size_t depth : {deepest + 1, std::size_t{200000}}) {
    auto deeper = app->invoke_text(
        "main", R"({"cmd":"echo","args":{"n":1,"v":)" + nested_arrays(depth) + "}}");
    ASSERT_EQ(deeper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto got = deeper.get();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["n"], 1);
    const nlohmann::json* at = &(*got)["v"];
    std::size_t levels = 0;
    // Walks down the single-element arrays and counts the levels. They should stop at exactly
    // deepest, where the too-deep marker takes the place of what lay below.
    while (at->is_array() && at->size() == 1) {
      at = &(*at)[0];
      ++levels;
    }
    EXPECT_EQ(levels, deepest) << depth;
    EXPECT_TRUE(is_too_deep(*at)) << depth;
  }

  // A facility's command reads its arguments whole: it is answered with the reason.
  testing::internal::CaptureStderr();
  // Facility commands are refused with the reason, not given a partial value.
  auto plugin = app->invoke_text(
      "main", R"({"cmd":"plugin:probe|ping","args":{"v":)" + nested_arrays(deepest + 1) + "}}");
  ASSERT_EQ(plugin.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(plugin.get(),
            Reply(std::unexpected("the call nests deeper than " +
                                  std::to_string(kPageMessageLimits.max_depth) + " levels")));
  EXPECT_NE(err.find("refused a page message nested too deeply"), std::string::npos) << err;
  // Refused by the access check first, like any call.
  auto refused = app->invoke_text(
      "main", R"({"cmd":"plugin:probe|other","args":)" + nested_arrays(200000) + "}");
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(refused.get(), Reply(std::unexpected("Command plugin:probe|other not allowed by ACL")));
}

TEST_F(ChannelTest, AMessageOfExactlyTheBoundIsAnsweredAndOneByteMoreRefused) {
  const std::string head = R"({"cmd":"echo","args":{"v":")";
  const std::string tail = "\"}}";
  // The head is 27 bytes and the tail 3, so body(4194304) holds 4194274 'a' characters and is
  // exactly the bound in length.
  const auto body = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  auto reply = app->invoke_text("main", body(kPageMessageLimits.max_bytes));
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto answered = reply.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["v"].get_ref<const std::string&>().size(),
            kPageMessageLimits.max_bytes - head.size() - tail.size());

  testing::internal::CaptureStderr();
  auto larger = app->invoke_text("main", body(kPageMessageLimits.max_bytes + 1));
  // A later call is answered, so the oversized one has been handled and has logged its line before
  // stderr is read.
  EXPECT_TRUE(app->call("main", "echo"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(larger.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(larger.get(), Reply(std::unexpected("the call is larger than 4194304 bytes")));
  EXPECT_EQ(err,
            "refused a page message that is too large: JSON text larger than 4194304 bytes "
            "(window main)\n");
}

// Access is decided from the document URL sent with the message, not from the window's current
// address.
TEST_F(ChannelTest, TheCallerIsTheDocumentThatSentTheMessageNotTheWindowsAddress) {
  const std::string body = R"({"cmd":"echo","args":{}})";
  // A document of another origin in a window whose address is already trusted.
  auto other = app->invoke_text("main", body, "https://other.test/desktop");
  ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(other.get(), Reply(std::unexpected("Command echo not allowed by ACL")));
  // The trusted document in a window already on its way elsewhere.
  app->backend().set_window_state(
      "main", [](headless::WindowRecord& w) { w.url = "https://other.test/next"; });
  // The window record now points to another origin, yet the call is allowed because the sending
  // document's URL is trusted.
  auto trusted = app->invoke_text("main", body, "https://app.test/desktop");
  ASSERT_EQ(trusted.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(trusted.get(), Reply(nlohmann::json::object()));
}

TEST_F(ChannelTest, TheCallerIsOfTheOriginTheEngineGivesItsDocument) {
  const std::string body = R"({"cmd":"echo","args":{}})";
  struct Case {
    std::string url;
    std::string origin;
    bool allowed;
  };
  // The default port, a query and a fragment do not change the origin. The origin text must match
  // exactly, so "null", an empty string or a trailing slash is refused. about:blank is refused
  // even with a matching origin, so both the URL and the origin have to pass.
  const Case cases[] = {
      {"https://app.test/desktop", "https://app.test", true},
      {"https://app.test:443/desktop?x#y", "https://app.test", true},
      // A sandboxed document keeps the trusted URL but not its origin.
      {"https://app.test/desktop", "null", false},
      {"https://app.test/desktop", "https://other.test", false},
      {"https://app.test/desktop", "", false},
      {"https://app.test/desktop", "https://app.test/", false},
      {"about:blank", "https://app.test", false},
  };
  for (const auto& c : cases) {
    auto reply = app->invoke_text("main", body, c.url, c.origin);
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reply.get(), c.allowed ? Reply(nlohmann::json::object())
                                     : Reply(std::unexpected("Command echo not allowed by ACL")))
        << c.url << " " << c.origin;
  }
}

// The held call keeps the URL it arrived with, even after the window has moved on.
TEST_F(ChannelTest, ACallKeepsItsWindowsAddressAsItArrived) {
  const std::string body = R"({"cmd":"held"})";
  auto reply = app->invoke_text("main", body);
  std::unique_ptr<Invoke> call;
  app->on_loop([&] { call = std::move(held); });
  ASSERT_TRUE(call);
  // Read off the loop, after the window moved on and stopped answering.
  app->backend().set_window_state("main",
                                  [](headless::WindowRecord& w) { w.url = "https://other.test/"; });
  app->backend().fail("current_url", "window is gone", "main");
  // window_url is the address stored when the call arrived, while window().url() asks the backend
  // again and gets its failure.
  EXPECT_EQ(call->window_url(), WindowUrl("https://app.test/desktop"));
  EXPECT_EQ(call->window().url(), WindowUrl(std::unexpected("window is gone")));
  // Answering the held copy completes the reply future that the page is waiting on.
  call->resolve(nullptr);
  ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reply.get(), Reply(nullptr));
}

TEST_F(ChannelTest, BytesPayloadAndAbsentArgumentsAreReadByType) {
  // With the bytes marker set, echo's copy of its arguments comes back null, so the [1,2] are not
  // read as JSON arguments. A call with no args is read as an empty object.
  auto bytes = app->invoke_text("main", R"({"cmd":"echo","bytes":true,"args":[1,2]})");
  ASSERT_EQ(bytes.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(bytes.get(), Reply(nlohmann::json()));
  auto absent = app->invoke_text("main", R"({"cmd":"echo"})");
  ASSERT_EQ(absent.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(absent.get(), Reply(nlohmann::json::object()));
}

TEST_F(ChannelTest, PageScriptsCarryTheRunsInvokeKey) {
  auto record = app->backend().window("main");
  ASSERT_TRUE(record);
  // Neither the key placeholder nor the key itself may appear in any document_start script.
  for (const auto& script : record->scripts.document_start) {
    EXPECT_EQ(script.find("__KORVO_INVOKE_KEY__"), std::string::npos);
    EXPECT_EQ(script.find(app->invoke_key()), std::string::npos);
  }
}

TEST_F(ChannelTest, OnlyTheChannelScriptCarriesTheInvokeKey) {
  auto record = app->backend().window("main");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->scripts.document_start, std::vector<std::string>{"page();"});
  EXPECT_EQ(record->scripts.channel, "key('" + app->invoke_key() + "', " +
                                         std::to_string(kPageMessageLimits.max_bytes) + ");");
}

// The handler prevents only the first exit request. The second request, with code 4, ends the run
// with that code.
TEST(RunLoop, ExitRequestCanBePreventedAndCarriesItsCode) {
  std::atomic<int> requests = 0;
  auto started = TestApp::start(
      [](BackendFactory backend) {
        AppBuilder builder;
        builder.setup([](const AppHandle& app) { return app.create_window(main_window()); });
        return builder.build(test_context({}), backend);
      },
      [&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::exit_requested && ++requests == 1) event.prevent_exit();
      });
  ASSERT_TRUE(started);
  auto& app = **started;
  app.handle().exit(3);
  EXPECT_TRUE(app.wait_until([&] { return requests == 1; }));
  // A zero-length wait returning nothing shows the loop is still running after the prevented
  // request.
  EXPECT_FALSE(app.wait_for_end(std::chrono::milliseconds(0)));
  app.handle().exit(4);
  auto ended = app.wait_for_end();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 4);
}

// A message box waited for on another thread is released once the loop ends.
TEST(RunLoop, AMessageBoxWaitedForOffTheMainThreadEndsWithTheLoop) {
  auto started = TestApp::start([](BackendFactory backend) {
    AppBuilder builder;
    return builder.build(test_context({}), backend);
  });
  ASSERT_TRUE(started);
  auto& app = **started;
  auto waiting = std::async(std::launch::async, [&] { app.handle().message_box("Title", "Text"); });
  ASSERT_TRUE(app.wait_until([&] { return app.backend().message_boxes().size() == 1; }));
  // The waiting thread is still blocked while the box is open.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  app.handle().exit(0);
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(RunLoop, LastWindowClosedRequestsExitWithoutCode) {
  // Starts at -1 so the later nullopt check proves the event really overwrote it.
  std::optional<int> requested = -1;
  auto started = TestApp::start(
      [](BackendFactory backend) {
        AppBuilder builder;
        builder.setup([](const AppHandle& app) { return app.create_window(main_window()); });
        return builder.build(test_context({}), backend);
      },
      [&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::exit_requested) requested = event.exit_code;
      });
  ASSERT_TRUE(started);
  (*started)->backend().request_close("main");
  auto ended = (*started)->wait_for_end();
  ASSERT_TRUE(ended);
  // Closing the last window ends the run with 0, while the exit request itself carries no code.
  EXPECT_EQ(*ended, 0);
  EXPECT_EQ(requested, std::nullopt);
}

}  // namespace
}  // namespace shell
