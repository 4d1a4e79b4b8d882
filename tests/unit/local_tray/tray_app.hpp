// A headless application with the tray, the quit flow and its run events,
// started on a manual clock so that each refresh pass runs when a test says.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core/app.hpp"
#include "shell/core/runtime.hpp"
#include "shell/headless/test_app.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/state.hpp"
#include "src/local_tray/state.hpp"
#include "src/local_tray/status.hpp"
#include "src/local_tray/tray.hpp"
#include "tests/fixtures/broken_lock.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace korvo::tray_testing {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kBound = 10s;

using korvo::testing::ScopedEnv;
using korvo::testing::TempDir;

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Makes `root`/<id> a connection directory.
inline std::filesystem::path add_connection(const std::filesystem::path& root,
                                            const std::string& id) {
  const auto dir = root / id;
  write_file(dir / "connection.json", "{\"workspaceId\":\"" + id + "\",\"projects\":[]}");
  return dir;
}

struct TrayMenuItem {
  std::string text;
  bool enabled = false;
};

class TrayAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    env_->set("XDG_DATA_HOME", data_.path().string());
    env_->set("KORVO_DESKTOP_URL", std::nullopt);
  }

  void TearDown() override {
    if (app_) {
      // A quit task that waits on its dialog would outlive the app.
      app_->backend().auto_dismiss_message_boxes(true);
      while (app_->backend().dismiss_message_box()) {
      }
      app_.reset();
    }
    env_.reset();
  }

  struct Options {
    bool with_tray = true;
    bool with_child = false;
  };

  // Starts the app: window "main" (and a child), then the tray with its
  // refresh loop, whose first pass begins at once.
  void start(Options options) {
    auto started = shell::headless::TestApp::start(
        [this, options](shell::BackendFactory backend) {
          shell::AppBuilder builder;
          (void)builder.manage(runner_);
          (void)builder.manage(tray_state_);
          builder.setup([options](const shell::AppHandle& app) -> shell::Outcome {
            auto main = app.create_window(shell::WindowParams{
                .label = "main", .url = "https://staging.korvo.example/desktop", .title = "main"});
            if (!main) return main;
            if (options.with_child) {
              auto child = app.create_window(shell::WindowParams{
                  .label = "child-1", .url = "https://staging.korvo.example/task", .title = "c"});
              if (!child) return child;
            }
            if (options.with_tray) return build_tray(app);
            return {};
          });
          return builder.build(context(), backend);
        },
        [this](const shell::AppHandle& app, shell::RunEvent& event) {
          on_run_event(app, event);
          if (event.kind == shell::RunEvent::Kind::exit_requested && !event.prevented &&
              hold_exits_.load()) {
            // Keeps the app alive in its exiting state, so that a test can
            // watch what follows a successful stop.
            event.prevent_exit();
            std::lock_guard held(exits_lock_);
            held_exits_.push_back(event.exit_code.value_or(0));
          }
        },
        {.manual_clock = true});
    ASSERT_TRUE(started.has_value()) << started.error().message;
    app_ = std::move(*started);
  }
  void start() { start(Options{}); }

  static shell::AppContext context() {
    shell::AppContext context;
    context.settings.product_name = "Korvo Staging";
    context.settings.bundle_identifier = "example.korvo.desktop.staging";
    context.default_window_icon = shell::RgbaIcon{.width = 1, .height = 1, .rgba = {1, 2, 3, 255}};
    return context;
  }

  shell::headless::HeadlessBackend& backend() { return app_->backend(); }
  const shell::AppHandle& handle() { return app_->handle(); }
  shell::Runtime& runtime() { return app_->handle().runtime(); }

  // Lets the main thread carry out everything posted to it so far.
  void flush() {
    app_->on_loop([] {});
  }

  // Waits until the loop sleeps after its current pass, with that pass's
  // updates applied.
  void wait_for_pass_end() {
    ASSERT_TRUE(runtime().wait_for_pending_sleeps(1, kBound));
    flush();
  }
  // Ends the pause and waits for the next pass to finish.
  void next_pass() {
    runtime().advance(TRAY_REFRESH_INTERVAL);
    wait_for_pass_end();
  }

  std::optional<shell::headless::TrayRecord> tray() { return backend().tray(std::string(TRAY_ID)); }
  TrayMenuItem item(std::string_view id) {
    const auto record = tray();
    if (!record) return {};
    for (const auto& entry : record->spec.menu) {
      if (entry.id == id) return {entry.text, entry.enabled};
    }
    return {};
  }
  std::string status() { return item(STATUS_ITEM_ID).text; }
  std::string tooltip() {
    const auto record = tray();
    return record ? record->tooltip : std::string();
  }

  std::filesystem::path connection_root() {
    auto root = local_execution_dir(handle());
    EXPECT_TRUE(root.has_value());
    return root.value_or(std::filesystem::path());
  }

  // Holds a usable lock until the optional is reset.
  template <class Lock>
  static auto hold(Lock& lock) {
    auto guard = lock.lock();
    if (!guard) std::abort();
    return std::optional<typename decltype(guard)::value_type>(std::move(*guard));
  }

  template <class Lock>
  static void break_lock(Lock& lock) {
    testing::break_lock(lock);
  }

  void hold_exits() { hold_exits_.store(true); }
  std::vector<int> held_exits() {
    std::lock_guard held(exits_lock_);
    return held_exits_;
  }

  std::vector<shell::headless::MessageBoxRecord> boxes() { return backend().message_boxes(); }

  std::shared_ptr<LocalRunnerState> runner_ = std::make_shared<LocalRunnerState>();
  std::shared_ptr<LocalTrayState> tray_state_ = std::make_shared<LocalTrayState>();
  std::unique_ptr<shell::headless::TestApp> app_;
  TempDir data_{"korvo-tray"};

 private:
  std::optional<ScopedEnv> env_;
  std::atomic<bool> hold_exits_{false};
  std::mutex exits_lock_;
  std::vector<int> held_exits_;
};

}  // namespace korvo::tray_testing
