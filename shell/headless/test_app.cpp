/*
 * Starts an application on the headless backend in a thread of its own and turns page calls into
 * futures. start() captures the backend the build creates through the factory, applies the
 * options, then runs the app on loop_ and waits for the ready event or the loop's end, whichever
 * comes first. The invoke helpers build a PageMessage with a page URL and origin and hand it to
 * the backend, whose respond callback fulfils the returned future. The destructor quits a
 * still-running loop, joins it and shuts the core down.
 */
#include "shell/headless/test_app.hpp"

#include "shell/core/app_core.hpp"
#include "shell/core/json_walk.hpp"
#include "url/url.hpp"

namespace shell::headless {
namespace {

// What the engine reports for an ordinary document at `page_url`.
std::string own_origin(const std::string& page_url) {
  // An address that does not parse reports "null" as its origin.
  auto parsed = url::parse(page_url);
  return parsed ? url::origin(*parsed).serialize() : std::string("null");
}

}  // namespace

std::expected<std::unique_ptr<TestApp>, BuildFailure> TestApp::start(Build build,
                                                                     RunEventHandler on_run_event,
                                                                     Options options) {
  std::unique_ptr<TestApp> test(new TestApp());
  HeadlessBackend* made = nullptr;
  // made is set only when build calls the factory; it becomes backend_ below.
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
  // end_ is set before the loop starts, so the destructor can tell a started app from one dropped
  // after a failed build.
  test->end_ = test->ended_.get_future().share();

  auto ready = std::make_shared<std::promise<void>>();
  auto is_ready = ready->get_future();
  // The ready promise can be set twice, by the ready event and by the loop's end; the second
  // set_value throws future_error, which is swallowed.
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
  // The thread holds a raw pointer to this TestApp, so the destructor joins it before any member
  // goes away.
  test->loop_ = std::thread([app = std::move(*app), handler, ready, test = test.get()]() mutable {
    test->ended_.set_value(app.run(handler));
    try {
      ready->set_value();
    } catch (const std::future_error&) {
    }
  });
  // Returns after ready_bound even when the app never became ready.
  is_ready.wait_for(options.ready_bound);
  return test;
}

TestApp::~TestApp() {
  if (!end_.valid()) return;  // never started
  // quit is sent only while the loop still runs; the join then waits for run() to return.
  if (end_.wait_for(0s) != std::future_status::ready) {
    backend_->quit();
  }
  if (loop_.joinable()) loop_.join();
  handle_.core()->shutdown();
}

std::string TestApp::invoke_key() const { return handle_.core()->invoke_key(); }

std::future<Reply> TestApp::invoke_message(PageMessage message) {
  auto reply = std::make_shared<std::promise<Reply>>();
  auto future = reply->get_future();
  // The future is fulfilled with whatever reply the application passes to respond.
  message.respond = [reply](Reply result) { reply->set_value(std::move(result)); };
  backend_->page_message(std::move(message));
  return future;
}

std::future<Reply> TestApp::invoke_raw(const std::string& window_label, nlohmann::json body,
                                       std::string key) {
  std::string url;
  // The origin follows the window's current URL, but the key is the caller's rather than the
  // run's.
  if (auto record = backend_->window(window_label)) url = record->url;
  std::string origin = own_origin(url);
  return invoke_message(PageMessage{
      .window_label = window_label,
      .webview_label = window_label,
      .key = std::move(key),
      .page_origin = std::move(origin),
      .page_url = std::move(url),
      .body = write_json(body),
  });
}

std::future<Reply> TestApp::invoke_text(const std::string& window_label, std::string body,
                                        std::optional<std::string> page_url,
                                        std::optional<std::string> page_origin) {
  std::string url;
  if (page_url) {
    url = std::move(*page_url);
  } else if (auto record = backend_->window(window_label)) {
    url = record->url;
  }
  // An explicit origin wins even when it differs from the URL's own, so a test can send a
  // mismatched pair.
  std::string origin = page_origin ? std::move(*page_origin) : own_origin(url);
  return invoke_message(PageMessage{
      .window_label = window_label,
      .webview_label = window_label,
      .key = invoke_key(),
      .page_origin = std::move(origin),
      .page_url = std::move(url),
      .body = std::move(body),
  });
}

std::future<Reply> TestApp::invoke(const std::string& window_label, const std::string& command,
                                   nlohmann::json args) {
  // Built by moves: a list would copy the arguments, recursively.
  nlohmann::json body = nlohmann::json::object();
  body["cmd"] = command;
  body["args"] = std::move(args);
  return invoke_text(window_label, write_json(body));
}

Reply TestApp::call(const std::string& window_label, const std::string& command,
                    nlohmann::json args, std::chrono::milliseconds bound) {
  auto reply = invoke(window_label, command, std::move(args));
  // On timeout a bound error is returned and the pending future is dropped.
  if (reply.wait_for(bound) != std::future_status::ready) {
    return std::unexpected("no reply within the bound");
  }
  return reply.get();
}

std::optional<std::expected<int, std::string>> TestApp::wait_for_end(
    std::chrono::milliseconds bound) {
  // end_ is a shared future, so this can be called more than once and yields the same result each
  // time.
  if (end_.wait_for(bound) != std::future_status::ready) return std::nullopt;
  return end_.get();
}

}  // namespace shell::headless
