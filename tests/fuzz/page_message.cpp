// Any page message body, delivered through the channel to the whole program
// on the headless backend. "@KEY@" in the input stands for this run's invoke
// key, so that bodies get past the key check to the commands.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tests/fixtures/program_app.hpp"

namespace {

struct Program {
  korvo::testing::TempHome home;
  std::unique_ptr<shell::headless::TestApp> app;
  std::string key;
  std::string page_url;
};

Program& program() {
  // Kept for the whole run: starting the program costs far more than a message.
  static auto* running = new Program();
  auto& app = running->app;
  if (app && app->wait_for_end(std::chrono::milliseconds(0))) app.reset();
  if (!app) {
    auto started = korvo::testing::start_program();
    if (!started) std::abort();
    app = std::move(*started);
    running->key = app->invoke_key();
    auto main = app->backend().window("main");
    if (!main) std::abort();
    running->page_url = main->url;
  }
  return *running;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& running = program();
  std::string body(reinterpret_cast<const char*>(data), size);
  replace_all(body, "@KEY@", running.key);
  running.app->backend().page_message({.window_label = "main",
                                       .webview_label = "main",
                                       .page_url = running.page_url,
                                       .body = std::move(body),
                                       .respond = [](shell::Reply) {}});
  // The loop runs in order: once this has run, the message has been handled.
  running.app->on_loop([] {});
  return 0;
}
