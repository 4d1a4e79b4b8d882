// A headless application with the program's dispatcher and the local runner
// state, whose access table lets every window call the local commands, so
// that the commands' own frame is what answers.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "shell/core/app.hpp"
#include "shell/headless/test_app.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/state.hpp"
#include "tests/fixtures/broken_lock.hpp"
#include "tests/unit/local_runner/temp_dir.hpp"

namespace korvo::testing {

// The local commands the fixture calls; context() grants each of them to every window and webview
// on several pages, so the shell's table never refuses them.
inline constexpr const char* kLocalCommands[] = {
    "local_runner_status",         "local_runner_review",
    "local_runner_usage",          "local_runner_login",
    "local_runner_connect",        "local_runner_prepare",
    "local_runner_disconnect",     "local_runner_wake",
    "local_runner_interrupt",      "local_runner_project_branches",
    "local_runner_choose_project",
};

// Both windows open this page at start; navigate() changes it per window afterwards.
inline constexpr const char* kMainUrl = "https://staging.korvo.example/desktop";

class LocalApp : public ::testing::Test {
 protected:
  // The environment is replaced before the app starts: XDG_DATA_HOME points into data_ and
  // KORVO_DESKTOP_URL is removed, so whatever commands write stays in the temporary directory.
  void SetUp() override {
    env_.emplace();
    env_->set("XDG_DATA_HOME", data_.path().string());
    env_->set("KORVO_DESKTOP_URL", std::nullopt);
    // The builder manages state_, so tests see and can break the same state the commands use.
    // setup opens "main" and "child-1" before start returns, and a failed window creation aborts
    // start with that error.
    auto started = shell::headless::TestApp::start([this](shell::BackendFactory backend) {
      shell::AppBuilder builder;
      (void)builder.manage(state_);
      builder.invoke_handler(invoke_handler);
      builder.setup([](const shell::AppHandle& app) -> shell::Outcome {
        for (const char* label : {"main", "child-1"}) {
          auto made = app.create_window(
              shell::WindowParams{.label = label, .url = kMainUrl, .title = label});
          if (!made) return made;
        }
        return {};
      });
      return builder.build(context(), backend);
    });
    ASSERT_TRUE(started.has_value()) << started.error().message;
    app_ = std::move(*started);
  }

  // The app is dropped before the environment is restored, so its shutdown still runs with the
  // test's variables.
  void TearDown() override {
    app_.reset();
    env_.reset();
  }

  static shell::AppContext context() {
    shell::AppContext context;
    context.settings.product_name = "Korvo Staging";
    context.settings.bundle_identifier = "example.korvo.desktop.staging";
    context.default_window_icon = shell::RgbaIcon{.width = 1, .height = 1, .rgba = {1, 2, 3, 255}};
    // Every page these tests show; the frame, not the table, decides.
    const char* pages[] = {"https://staging.korvo.example", "https://staging.korvo.example:8443",
                           "http://staging.korvo.example", "https://other.example"};
    for (const char* command : kLocalCommands) {
      auto& entries = context.access.table.allowed[command];
      for (const char* page : pages) {
        entries.push_back(shell::AccessEntry{
            .windows = {"*"}, .webviews = {"*"}, .context = {.local = false, .url = page}});
      }
    }
    return context;
  }

  shell::Reply call(const std::string& command, nlohmann::json args,
                    const std::string& window = "main") {
    return app_->call(window, command, std::move(args));
  }
  // Simulates navigation by overwriting the window's recorded URL in the headless backend; nothing
  // is loaded.
  void navigate(const std::string& label, const std::string& url) {
    backend().set_window_state(label, [&](shell::headless::WindowRecord& w) { w.url = url; });
  }

  shell::headless::HeadlessBackend& backend() { return app_->backend(); }
  const shell::AppHandle& handle() { return app_->handle(); }
  // An unresolved root fails the current test but returns an empty path, so the caller can
  // continue.
  std::filesystem::path root() {
    auto root = local_execution_dir(handle());
    EXPECT_TRUE(root.has_value());
    return root.value_or(std::filesystem::path());
  }

  template <class Lock>
  static void break_lock(Lock& lock) {
    testing::break_lock(lock);
  }

  std::shared_ptr<LocalRunnerState> state_ = std::make_shared<LocalRunnerState>();
  std::unique_ptr<shell::headless::TestApp> app_;
  // Declared after app_, so it would be destroyed before the app; TearDown resets app_ first to
  // avoid that order.
  TempDir data_{"korvo-lr"};

 private:
  std::optional<ScopedEnv> env_;
};

}  // namespace korvo::testing
