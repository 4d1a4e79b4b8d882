#include "shell/headless/test_app.hpp"

#include "shell/core/app_core.hpp"
#include "shell/core/json_walk.hpp"

namespace shell::headless {

std::expected<std::unique_ptr<TestApp>, BuildFailure> TestApp::start(Build build,
                                                                     RunEventHandler on_run_event,
                                                                     Options options) {
  std::unique_ptr<TestApp> test(new TestApp());
  HeadlessBackend* made = nullptr;
  auto app = build([&made]() -> std::expected<std::unique_ptr<Backend>, std::string> {
    auto backend = std::make_unique<HeadlessBackend>();
    made = backend.get();
    return backend;
  });
  if (!app) return std::unexpected(app.error());
  test->backend_ = made;
  test->handle_ = app->handle();
  if (options.manual_clock) test->handle_.runtime().use_manual_clock();
  if (options.before_run) options.before_run(*made);
  test->end_ = test->ended_.get_future().share();

  auto ready = std::make_shared<std::promise<void>>();
  auto is_ready = ready->get_future();
  auto handler = [on_run_event = std::move(on_run_event), ready](const AppHandle& handle,
                                                                 RunEvent& event) {
    if (on_run_event) on_run_event(handle, event);
    if (event.kind == RunEvent::Kind::ready) {
      try {
        ready->set_value();
      } catch (const std::future_error&) {
      }
    }
  };
  test->loop_ = std::thread([app = std::move(*app), handler, ready, test = test.get()]() mutable {
    test->ended_.set_value(app.run(handler));
    try {
      ready->set_value();
    } catch (const std::future_error&) {
    }
  });
  is_ready.wait_for(options.ready_bound);
  return test;
}

TestApp::~TestApp() {
  if (!end_.valid()) return;  // never started
  if (end_.wait_for(0s) != std::future_status::ready) {
    backend_->quit();
  }
  if (loop_.joinable()) loop_.join();
  handle_.core()->shutdown();
}

std::string TestApp::invoke_key() const { return handle_.core()->invoke_key(); }

std::future<Reply> TestApp::invoke_raw(const std::string& window_label, nlohmann::json body) {
  return invoke_text(window_label, write_json(body));
}

std::future<Reply> TestApp::invoke_text(const std::string& window_label, std::string body,
                                        std::optional<std::string> page_url) {
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  std::string url;
  if (page_url) {
    url = std::move(*page_url);
  } else if (auto record = backend_->window(window_label)) {
    url = record->url;
  }
  backend_->page_message(PageMessage{
      .window_label = window_label,
      .webview_label = window_label,
      .page_url = std::move(url),
      .body = std::move(body),
      .respond = [reply](Reply result) { reply->set_value(std::move(result)); },
  });
  return future;
}

std::future<Reply> TestApp::invoke(const std::string& window_label, const std::string& command,
                                   nlohmann::json args) {
  // Built by moves: a list would copy the arguments, recursively.
  nlohmann::json body = nlohmann::json::object();
  body["cmd"] = command;
  body["args"] = std::move(args);
  body["key"] = invoke_key();
  return invoke_raw(window_label, std::move(body));
}

Reply TestApp::call(const std::string& window_label, const std::string& command,
                    nlohmann::json args, std::chrono::milliseconds bound) {
  auto reply = invoke(window_label, command, std::move(args));
  if (reply.wait_for(bound) != std::future_status::ready) {
    return std::unexpected("no reply within the bound");
  }
  return reply.get();
}

std::optional<std::expected<int, std::string>> TestApp::wait_for_end(
    std::chrono::milliseconds bound) {
  if (end_.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return end_.get();
}

}  // namespace shell::headless
