// An application on the headless backend with the program's configuration,
// its sign-in state and the deep-link, opener and notification facilities,
// for calling the commands as the dispatcher would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/app_context.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/task.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/notification.hpp"
#include "shell/facilities/opener.hpp"
#include "shell/headless/test_app.hpp"
#include "src/lib/auth_state.hpp"
#include "src/lib/deep_links.hpp"
#include "src/lib/shared.hpp"
#include "src/lib/windows.hpp"
#include "url/url.hpp"

namespace korvo::test {

using namespace std::chrono_literals;
using shell::headless::HeadlessBackend;
using shell::headless::TestApp;
using shell::headless::WindowRecord;

inline constexpr std::string_view BASE = "https://staging.korvo.example";
inline constexpr auto BOUND = 10s;

inline const shell::AppContext& program_context() {
  static const shell::AppContext built = build_app_context(embedded_page_assets());
  return built;
}

inline shell::Task<void> deliver(shell::Task<shell::Reply> task,
                                 std::shared_ptr<std::promise<shell::Reply>> out) {
  out->set_value(co_await std::move(task));
}

class ShellFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("KORVO_DESKTOP_URL");
    start({"/opt/korvo/korvo-staging"});
  }

  void TearDown() override {
    app_.reset();
    ::unsetenv("KORVO_DESKTOP_URL");
  }

  // What the set-up hook does for these Parts: the main window, the
  // deep-link listener, then the links the process was started with.
  void start(std::vector<std::string> args) {
    app_.reset();
    auto started = TestApp::start([args](shell::BackendFactory backend) {
      shell::AppBuilder builder;
      builder.args(args);
      (void)builder.manage(std::make_shared<AuthState>());
      builder.facility(std::make_unique<shell::DeepLinkFacility>());
      builder.facility(std::make_unique<shell::OpenerFacility>(true));
      builder.facility(std::make_unique<shell::NotificationFacility>());
      builder.setup([](const shell::AppHandle& app) -> shell::Outcome {
        auto main = url::parse(desktop_base_url() + "/desktop");
        if (!main) return std::unexpected(main.error());
        if (auto made = app.create_window(main_window_params(main->href())); !made) return made;
        app.listen("deep-link://new-url",
                   [app](const std::string& payload) { on_deep_link_event(app, payload); });
        for (const auto& link : app.facility<shell::DeepLinkFacility>()->current()) {
          if (auto parsed = url::parse(link)) handle_deep_link(app, *parsed);
        }
        return {};
      });
      return builder.build(program_context(), std::move(backend));
    });
    ASSERT_TRUE(started) << started.error().message;
    app_ = std::move(*started);
  }

  HeadlessBackend& backend() { return app_->backend(); }
  const shell::AppHandle& handle() { return app_->handle(); }
  AuthState& auth() { return *handle().try_state<AuthState>(); }
  std::optional<WindowRecord> window(const std::string& label) { return backend().window(label); }
  void on_loop(std::function<void()> work) { app_->on_loop(std::move(work)); }

  // An inline command started on the main thread from window "main", as the
  // dispatcher starts it; the future settles with the reply.
  std::future<shell::Reply> start_inline(const std::string& command,
                                         std::function<void(shell::Invoke)> body) {
    auto reply = std::make_shared<std::promise<shell::Reply>>();
    auto future = reply->get_future();
    on_loop([&, reply] {
      shell::Invoke call(handle(), command, nlohmann::json::object(), false, "main", "main",
                         shell::PageContext{.local = false, .url = std::string(BASE) + "/desktop"},
                         {}, [reply](shell::Reply result) { reply->set_value(std::move(result)); });
      body(std::move(call));
    });
    return future;
  }

  static shell::Reply await(std::future<shell::Reply>& reply) {
    if (reply.wait_for(BOUND) != std::future_status::ready) return std::unexpected("no reply");
    return reply.get();
  }

  shell::Reply call_inline(const std::string& command, std::function<void(shell::Invoke)> body) {
    auto reply = start_inline(command, std::move(body));
    return await(reply);
  }

  // A task command on the async runtime, waited for.
  shell::Reply run_task(shell::Task<shell::Reply> task) {
    auto reply = std::make_shared<std::promise<shell::Reply>>();
    auto future = reply->get_future();
    shell::spawn(handle(), deliver(std::move(task), reply));
    return await(future);
  }

  void link(const std::string& text) {
    auto parsed = url::parse(text);
    ASSERT_TRUE(parsed) << text;
    on_loop([&] { handle_deep_link(handle(), *parsed); });
  }

  // The user hides the main window, so that showing it can be observed.
  void hide_main() {
    backend().set_window_state("main", [](WindowRecord& w) {
      w.visible = false;
      w.minimized = true;
      w.focused = false;
    });
  }

  // Closing the last window would end the application: a child stays open.
  void close_main() {
    on_loop([&] {
      (void)handle().create_window(child_window_params("child-keep", std::string(BASE) + "/keep"));
    });
    backend().request_close("main");
  }

  bool main_shown() {
    auto main = window("main");
    return main && main->visible && !main->minimized && main->focused;
  }

  std::vector<std::string> opened_targets() {
    std::vector<std::string> targets;
    for (const auto& argv : backend().processes()) {
      if (argv.size() == 2 && argv[0] == "xdg-open") targets.push_back(argv[1]);
    }
    return targets;
  }

  std::unique_ptr<TestApp> app_;
};

}  // namespace korvo::test
