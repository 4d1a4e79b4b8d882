/*
 * Builds and runs the desktop shell. run takes the process's arguments from /proc/self/cmdline and
 * passes them to build_app. build_app registers three shared states, the dispatcher, six
 * facilities and setup_app as the set-up hook, then builds the application context on its own
 * thread with a large stack before handing it to the builder. setup_app opens the main window, the
 * tray and deep-link handling, then starts the update loop. Every way out of run goes through
 * end_process, so detached work is never torn down by exit handlers.
 */
#include "src/lib/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "config/app_context.hpp"
#include "shell/core/backend_module.hpp"
#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/notification.hpp"
#include "shell/facilities/opener.hpp"
#include "shell/facilities/single_instance.hpp"
#include "shell/facilities/updater/updater.hpp"
#include "shell/facilities/window_state.hpp"
#include "src/lib/auth_state.hpp"
#include "src/lib/deep_links.hpp"
#include "src/lib/dispatcher.hpp"
#include "src/lib/shared.hpp"
#include "src/lib/update_loop.hpp"
#include "src/lib/windows.hpp"
#include "src/local_runner/state.hpp"
#include "src/local_tray/state.hpp"
#include "src/local_tray/tray.hpp"
#include "url/url.hpp"

namespace korvo {
namespace {

// Size, position, maximized, decorations and full-screen; not visibility.
constexpr std::uint32_t kRememberedWindowState = 0x37;
// Stack size for the context-building thread; the error text in build_context names the same 8
// MiB.
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Carries the assets into the thread and the context back out; it lives on the waiting thread's
// stack, which stays valid because that thread joins before reading it.
struct ContextJob {
  shell::PageAssets assets;
  std::optional<shell::AppContext> context;
};

// Catches every exception so none leaves the thread function; an empty context is how failure
// reaches build_context.
void* build_context_on_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  try {
    job->context = build_app_context(std::move(job->assets));
  } catch (...) {
    job->context.reset();
  }
  return nullptr;
}

// The context is built on a thread with a large stack while this one waits.
std::expected<shell::AppContext, std::string> build_context() {
  ContextJob job{.assets = embedded_page_assets()};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  int failed = pthread_create(&thread, &attributes, build_context_on_thread, &job);
  // The attributes are needed only by pthread_create, so they are destroyed before the result is
  // checked, whether or not creation succeeded.
  pthread_attr_destroy(&attributes);
  // pthread_create returns an errno-style code rather than setting errno, so that code is what
  // gets turned into text.
  if (failed != 0)
    return std::unexpected("unable to create thread with 8MiB stack: " + os_error_text(failed));
  pthread_setname_np(thread, "app-context");
  // Joining blocks until the build ends, so job is no longer shared and its context is complete
  // when it is read.
  pthread_join(thread, nullptr);
  if (!job.context)
    return std::unexpected("the generated application context panicked during creation");
  return std::move(*job.context);
}

void on_second_launch(const shell::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  on_second_instance(app, args, cwd);
}

// Splits the kernel's NUL-separated argument list, e.g. "korvo\0--x\0" gives {"korvo", "--x"};
// bytes after the last NUL are dropped, and an unreadable file gives no arguments.
std::vector<std::string> process_args() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  return args;
}

// Detached work (an update check, a dialog) may still run: end without the
// exit handlers that would tear libraries down under it.
[[noreturn]] void end_process(int code) {
  // _Exit skips stdio flushing, so buffered output is written here first.
  std::fflush(nullptr);
  std::_Exit(code);
}

shell::BackendFactory gtk_backend() {
  // Loading the backend module is deferred until the builder calls the factory.
  return [] { return shell::load_backend_module(shell::backend_module_path()); };
}

}  // namespace

std::expected<shell::App, shell::BuildFailure> build_app(
    std::vector<std::string> args, shell::BackendFactory backend,
    std::function<void(shell::AppContext&)> adjust_context) {
  shell::AppBuilder builder;
  builder.args(std::move(args));
  (void)builder.manage(std::make_shared<AuthState>());
  (void)builder.manage(std::make_shared<LocalRunnerState>());
  (void)builder.manage(std::make_shared<LocalTrayState>());
  builder.invoke_handler(invoke_handler);
  builder.facility(std::make_unique<shell::SingleInstanceFacility>(on_second_launch));
  builder.facility(std::make_unique<shell::WindowStateFacility>(kRememberedWindowState));
  builder.facility(std::make_unique<shell::UpdaterFacility>());
  builder.facility(std::make_unique<shell::DeepLinkFacility>());
  builder.facility(std::make_unique<shell::OpenerFacility>(true));
  builder.facility(std::make_unique<shell::NotificationFacility>());
  builder.setup(setup_app);

  // The context is built only after every registration; a failure here becomes a BuildFailure
  // carrying only the message.
  auto context = build_context();
  if (!context) return std::unexpected(shell::BuildFailure{context.error()});
  // The test hook sees the finished context before the builder takes it.
  if (adjust_context) adjust_context(*context);
  auto built = builder.build(std::move(*context), std::move(backend));
  // Failures that carry an exit code are passed through unchanged; only message failures get the
  // product prefix.
  if (!built && !built.error().end_with_code) {
    built.error().message = "error while building the Korvo desktop app: " + built.error().message;
  }
  return built;
}

// Each step returns its error at once, and the steps after it do not run; the main window comes
// first, so the tray and later steps run only once it exists.
shell::Outcome setup_app(const shell::AppHandle& app) {
  auto main_url = url::parse(desktop_base_url() + "/desktop");
  if (!main_url) return std::unexpected(main_url.error());
  if (auto made = app.create_window(main_window_params(main_url->href())); !made) return made;
  if (auto tray = build_tray(app); !tray) return tray;
  spawn_startup_task(app);

  auto* deep_links = app.facility<shell::DeepLinkFacility>();
  if (deep_links == nullptr) return std::unexpected("the deep-link facility is not registered");
  if (auto registered = deep_links->register_schemes(app); !registered) return registered;
  // Links arriving while running come through this event; those already present at launch are
  // handled by the loop below.
  app.listen("deep-link://new-url",
             [app](const std::string& payload) { on_deep_link_event(app, payload); });
  for (const auto& link : deep_links->current()) {
    // A link that fails to parse is skipped without a message.
    if (auto parsed = url::parse(link)) handle_deep_link(app, *parsed);
  }
  // The update loop starts last, after every step that could fail setup.
  spawn_update_loop(app);
  return {};
}

void run() {
  auto app = build_app(process_args(), gtk_backend());
  if (!app) {
    // A failure carrying an exit code ends the process with that code and prints nothing.
    if (app.error().end_with_code) end_process(*app.error().end_with_code);
    std::fprintf(stderr, "%s\n", app.error().message.c_str());
    end_process(101);
  }
  // Blocks until the event loop ends; the value is the exit code, or the set-up hook's error.
  auto ended = app->run(on_run_event);
  if (!ended) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 ended.error().c_str());
    end_process(101);
  }
  end_process(*ended);
}

}  // namespace korvo
