// Drives the GTK backend module directly, without the program: a window on
// the local scheme runs the page scripts, calls over the channel and gets a
// resolved value and a rejected string back; the tray and a process run too.
// Run under a display; prints one line per check and exits non-zero on a
// failed one.
#include <brotli/encode.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "shell/core/backend_module.hpp"
#include "shell/scripts/page_scripts.hpp"

namespace {

// The page awaits each invoke in turn and then sends everything it saw in one "done" call, so the
// native side checks all page-side results in one place; the echo call sends 41 and expects 42
// back.
constexpr char kPage[] = R"(<!doctype html><html><body><script>
(async () => {
  const k = window.__KORVO__;
  const out = {global: !!k, frozen: Object.isFrozen(k.core),
               names: Object.keys(k).join(",")};
  try { out.ok = await k.core.invoke("echo", {value: 41}); } catch (e) { out.ok = "threw " + e; }
  try { await k.core.invoke("fail", {}); out.err = "resolved"; } catch (e) { out.err = e; }
  await k.core.invoke("done", out);
})();
</script></body></html>)";

// The page is handed to the context's assets in this Brotli-compressed form (see main).
std::vector<std::uint8_t> compress(std::string_view text) {
  // The buffer is sized to the encoder's worst case, so one call fits; the encoder reads the
  // capacity from size and overwrites it with the bytes written, which the resize then trims to.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                        text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                        out.data());
  out.resize(size);
  return out;
}

// Failed checks so far, read by main for the summary line and the exit status.
int failures = 0;

// A failed check is counted and printed, and the run carries on instead of stopping.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "PASS" : "FAIL", what.c_str());
  if (!ok) ++failures;
}

// Gets the backend's callbacks; all work starts in on_loop_ready and ends when the page's "done"
// message calls quit.
class Events : public shell::BackendEvents {
 public:
  explicit Events(shell::Backend& backend, shell::AppContext& context)
      : backend_(backend), context_(context) {}

  // Counted because main checks afterwards that the loop reported ready exactly once.
  void on_loop_ready() override {
    ++ready_calls;
    shell::WindowParams params{.label = "main",
                               .url = "korvo-app://localhost/",
                               .title = "smoke",
                               .width = 640,
                               .height = 480,
                               .min_width = 320,
                               .min_height = 240,
                               .user_agent = "SmokeAgent/1"};
    shell::WindowScripts scripts;
    for (auto& script : shell::page_api_scripts()) scripts.document_start.push_back(script);
    scripts.channel = shell::channel_script();
    // The channel script holds a placeholder for the message size limit, replaced here with 65536;
    // find assumes the placeholder is present.
    const std::string limit = "__KORVO_MESSAGE_LIMIT__";
    scripts.channel.replace(scripts.channel.find(limit), limit.size(), "65536");
    scripts.document_start.emplace_back(shell::opener_link_script());
    check(backend_.create_window(params, scripts, context_).has_value(), "window created");
    // Window labels are unique: a second "main" must be refused while the first exists.
    check(!backend_.create_window(params, scripts, context_).has_value(),
          "a second window with the same label is refused");
    shell::TraySpec tray{
        .id = "smoke-tray", .tooltip = "Smoke", .icon = context_.default_window_icon};
    tray.menu.push_back({.id = "status", .text = "Status", .enabled = false});
    tray.menu.push_back({.kind = shell::MenuItemSpec::Kind::separator});
    tray.menu.push_back({.id = "quit", .text = "Quit"});
    check(backend_.create_tray(tray).has_value(), "tray created");
    check(backend_.set_menu_item_text("status", "Ready").has_value(), "menu text set");
    // Menu text is set by item id, and an id that is not in the tray menu is an error.
    check(!backend_.set_menu_item_text("missing", "x").has_value(), "unknown menu item refused");
    // A process started off the main thread and waited for.
    std::thread([this] {
      // The processes run on a detached thread, and their results are posted back, so check and
      // the failures counter are only touched on the loop thread.
      auto ok = backend_.run_process({"sh", "-c", "exit 7"});
      auto missing = backend_.run_process({"/nonexistent/korvo-smoke"});
      backend_.post([this, ok, missing] {
        check(ok && ok->code == 7u, "process exit code");
        // A program that cannot be started is an error carrying the OS text, not a result with an
        // exit code.
        check(!missing && missing.error() == "No such file or directory (os error 2)",
              "start failure text: " + (missing ? std::string("started") : missing.error()));
      });
    }).detach();
  }

  // Each page invoke arrives here with its own respond callback; the value given to it decides
  // whether the page's promise resolves or rejects.
  void on_page_message(shell::PageMessage message) override {
    auto body = nlohmann::json::parse(message.body);
    std::string cmd = body.value("cmd", "");
    if (cmd == "echo") {
      // The page scripts are used without filling in the key, so the placeholder text itself is
      // what arrives.
      check(message.key == "__KORVO_INVOKE_KEY__", "key placeholder reaches the native side");
      check(message.page_url == "korvo-app://localhost/", "page url " + message.page_url);
      // Replied from another thread, as the async runtime does.
      std::thread([respond = message.respond, v = body["args"]["value"]] {
        respond(v.get<int>() + 1);
      }).detach();
    } else if (cmd == "fail") {
      // An unexpected string rejects the page's promise with that string, which the page stores as
      // out.err.
      message.respond(std::unexpected(std::string("plain failure")));
    } else if (cmd == "done") {
      auto& out = body["args"];
      check(out["global"] == true, "global object present");
      check(out["frozen"] == true, "namespaces are frozen");
      // The names are compared in Object.keys order, so both the set and the order of the
      // namespaces are checked.
      check(out["names"] ==
                "app,core,dpi,event,image,menu,mocks,path,tray,webview,webviewWindow,window,"
                "deepLink,notification,opener,updater,windowState",
            "namespaces " + out["names"].dump());
      check(out["ok"] == 42, "resolved value " + out["ok"].dump());
      check(out["err"] == "plain failure", "rejected string " + out["err"].dump());
      auto url = backend_.current_url("main");
      check(url && *url == "korvo-app://localhost/", "current url");
      auto visible = backend_.is_visible("main");
      check(visible && *visible, "window visible");
      // The done call is answered before the window is hidden and the loop is quit.
      message.respond(nullptr);
      check(backend_.hide("main").has_value() && !*backend_.is_visible("main"), "hide");
      check(!backend_.navigate("nope", "about:blank").has_value(), "unknown label refused");
      backend_.quit();
    }
  }
  bool on_close_requested(const std::string&) override { return false; }
  void on_window_destroyed(const std::string&) override {}
  // An exit request ends the loop the same way the done message does, so run in main returns.
  void on_exit_requested(std::optional<int>) override { backend_.quit(); }
  void on_menu_event(const std::string&) override {}

  int ready_calls = 0;

 private:
  shell::Backend& backend_;
  shell::AppContext& context_;
};

}  // namespace

int main(int argc, char** argv) {
  // An optional first argument names the module file; without one the default lookup is used.
  auto module = argc > 1 ? std::filesystem::path(argv[1]) : shell::backend_module_path();
  auto backend = shell::load_backend_module(module);
  if (!backend) {
    std::printf("FAIL load: %s\n", backend.error().c_str());
    return 1;
  }
  shell::AppContext context;
  context.assets.files["/index.html"] = compress(kPage);
  context.default_window_icon.width = 32;
  context.default_window_icon.height = 32;
  // 32 × 32 pixels at four RGBA bytes each, 4096 bytes all set to 200, used as the tray icon.
  context.default_window_icon.rgba.assign(32 * 32 * 4, 200);
  Events events(**backend, context);
  // Bounded: a stuck page ends the run instead of hanging the suite.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::printf("FAIL timed out\n");
    std::fflush(stdout);
    std::_Exit(2);
  }).detach();
  (*backend)->run(events);
  // Reached only after run has returned, that is after quit.
  check(events.ready_calls == 1, "loop ready reported once");
  std::printf("%d failed\n", failures);
  return failures ? 1 : 0;
}
