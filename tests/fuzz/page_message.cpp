// Any page message body, delivered through the channel to the whole program
// on the headless backend with this run's invoke key, so that bodies get past
// the key check to the commands. "@KEY@" in the input stands for the key too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fixtures/program_app.hpp"
#include "url/url.hpp"

namespace {

struct Program {
  korvo::testing::RunningProgram program;
  std::string key;
  std::string page_url;
  std::string page_origin;
};

Program& program() {
  static auto* running = new Program();
  if (running->program.ensure_started()) {
    auto& app = *running->program.app;
    running->key = app.invoke_key();
    auto main = app.backend().window("main");
    if (!main) std::abort();
    running->page_url = main->url;
    auto parsed = url::parse(main->url);
    running->page_origin = parsed ? url::origin(*parsed).serialize() : "null";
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
  running.program.app->backend().page_message({.window_label = "main",
                                               .webview_label = "main",
                                               .key = running.key,
                                               .page_origin = running.page_origin,
                                               .page_url = running.page_url,
                                               .body = std::move(body),
                                               .respond = [](shell::Reply) {}});
  // The loop runs in order: once this has run, the message has been handled.
  running.program.app->on_loop([] {});
  return 0;
}
