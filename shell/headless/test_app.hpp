// Runs an application on the headless backend in a thread of its own, so a
// test can call page commands and watch the records.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/core/app.hpp"
#include "shell/core/invoke.hpp"
#include "shell/headless/headless_backend.hpp"

namespace shell::headless {

using namespace std::chrono_literals;

class TestApp {
 public:
  // `build` assembles the application from the backend factory it is given.
  using Build = std::function<std::expected<App, BuildFailure>(BackendFactory)>;

  struct Options {
    bool manual_clock = false;
    std::chrono::milliseconds ready_bound = 10s;
    // Runs after the build, before the loop starts (to inject faults).
    std::function<void(HeadlessBackend&)> before_run;
  };

  // Builds and starts the app; waits until the set-up hook has run (or the
  // loop ended). Fails when the build fails.
  static std::expected<std::unique_ptr<TestApp>, BuildFailure> start(Build build,
                                                                     RunEventHandler on_run_event,
                                                                     Options options);
  static std::expected<std::unique_ptr<TestApp>, BuildFailure> start(
      Build build, RunEventHandler on_run_event = {}) {
    return start(std::move(build), std::move(on_run_event), Options{});
  }
  ~TestApp();

  HeadlessBackend& backend() { return *backend_; }
  const AppHandle& handle() const { return handle_; }

  // A page call from `window_label`, whose page is at the window's current URL.
  std::future<Reply> invoke(const std::string& window_label, const std::string& command,
                            nlohmann::json args = nlohmann::json::object());
  // The same, waiting for the reply (a bound error when none comes).
  Reply call(const std::string& window_label, const std::string& command,
             nlohmann::json args = nlohmann::json::object(), std::chrono::milliseconds bound = 10s);
  // A page call that carries a given key and a raw body instead of JSON.
  std::future<Reply> invoke_raw(const std::string& window_label, nlohmann::json body,
                                std::string key);
  // A message of any text with this run's key, from the document at
  // `page_url` as the channel reports it (by default the window's current
  // URL), whose origin is `page_origin` (by default that URL's own).
  std::future<Reply> invoke_text(const std::string& window_label, std::string body,
                                 std::optional<std::string> page_url = std::nullopt,
                                 std::optional<std::string> page_origin = std::nullopt);
  // A message as the backend hands it over; its reply goes to the future.
  std::future<Reply> invoke_message(PageMessage message);
  std::string invoke_key() const;

  bool wait_until(std::function<bool()> condition, std::chrono::milliseconds bound = 10s) {
    return backend_->wait_until(std::move(condition), bound);
  }
  void on_loop(std::function<void()> work) { backend_->run_on_loop(std::move(work)); }

  // The loop's end: the exit code, or the set-up failure.
  std::optional<std::expected<int, std::string>> wait_for_end(
      std::chrono::milliseconds bound = 10s);

 private:
  TestApp() = default;
  HeadlessBackend* backend_ = nullptr;
  AppHandle handle_{nullptr};
  std::thread loop_;
  std::promise<std::expected<int, std::string>> ended_;
  std::shared_future<std::expected<int, std::string>> end_;
};

}  // namespace shell::headless
