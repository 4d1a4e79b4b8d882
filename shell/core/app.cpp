/*
 * Runs the application core. AppBuilder gathers managed state, handlers, facilities and a setup
 * hook; build installs the context, initialises each facility in turn and then makes the backend;
 * App::run hands the core to the backend's event loop and blocks until it quits. The backend calls
 * back into AppCore, which turns loop events into RunEvents delivered first to the run handler and
 * then to each facility, any of which may prevent them. A page message passes a key check, a
 * bounded JSON read and the access check before route picks a facility, the platform commands or
 * the program's invoke handler. loop_running gates post, on_main_thread and exit handling.
 */
#include "shell/core/app.hpp"

#include <cstdio>
#include <iostream>
#include <random>
#include <utility>

#include "shell/core/app_core.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/json.hpp"
#include "shell/core/platform_commands.hpp"

namespace shell {
namespace {

// 32 hex digits, each from source() % 16; the key is made once per AppCore, written into each
// window's channel script by create_window and required of every page message.
std::string random_invoke_key() {
  std::random_device source;
  static constexpr char digits[] = "0123456789abcdef";
  std::string key;
  for (int i = 0; i < 32; ++i) key += digits[source() % 16];
  return key;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

AppCore::AppCore() : runtime(std::make_unique<Runtime>()), invoke_key_(random_invoke_key()) {}

AppCore::~AppCore() = default;

bool AppCore::on_main_thread() const {
  // False before the loop is ready and after it stops, even on the thread that ran it.
  return loop_running.load() && std::this_thread::get_id() == main_thread;
}

bool AppCore::post(std::function<void()> work) {
  // Work offered before the backend exists or after the loop stops is not queued; the false return
  // tells the caller.
  if (!backend_ || !loop_running.load()) return false;
  backend_->post(std::move(work));
  return true;
}

void AppCore::shutdown() {
  // The tasks that the runtime destroys may hold the last other handles.
  auto self = shared_from_this();
  runtime->shutdown();
  std::lock_guard held(listeners_lock);
  listeners.clear();
}

void AppCore::deliver(RunEvent& event) {
  // The run handler sees each event before the facilities, and any of them may set prevented.
  if (run_handler) run_handler(handle(), event);
  for (auto& facility : facilities) facility->on_run_event(handle(), event);
}

void AppCore::on_loop_ready() {
  // The thread id is recorded before loop_running turns true, so on_main_thread never pairs a
  // running loop with a stale id.
  main_thread = std::this_thread::get_id();
  loop_running.store(true);
  if (setup_hook) {
    if (auto done = setup_hook(handle()); !done) {
      // A failed setup quits the loop without delivering ready; App::run then returns this error
      // instead of an exit code.
      setup_error = done.error();
      loop_running.store(false);
      backend_->quit();
      return;
    }
  }
  RunEvent ready{.kind = RunEvent::Kind::ready};
  deliver(ready);
}

bool AppCore::on_close_requested(const std::string& label) {
  RunEvent event{.kind = RunEvent::Kind::window_close_requested, .label = label};
  deliver(event);
  return event.prevented;
}

void AppCore::on_document_replaced(const std::string& label) { drop_page_listeners(*this, label); }

// Judged as the page's own open_url would be, in the name of its document.
void AppCore::on_unshowable_navigation(const std::string& label, const std::string& page_url,
                                       const std::optional<std::string>& page_origin,
                                       const std::string& target) {
  // The access check judges the document by the origin the engine gives it.
  auto allowed = check_access(context->access.table, "plugin:opener|open_url", label, label,
                              page_context_of(page_url, page_origin));
  if (!allowed) {
    std::fprintf(stderr, "refused to open a navigation of window %s: %s\n", label.c_str(),
                 allowed.error().c_str());
    return;
  }
  for (auto& facility : facilities) {
    if (facility->open_navigation(handle(), *allowed, target)) return;
  }
  std::fprintf(stderr, "refused to open a navigation of window %s: no opener\n", label.c_str());
}

std::expected<std::string, std::string> AppCore::on_download(const DownloadRequest& request) {
  return download_verdict(context->access.table, request);
}

void AppCore::on_window_destroyed(const std::string& label) {
  drop_page_listeners(*this, label);
  RunEvent event{.kind = RunEvent::Kind::window_destroyed, .label = label};
  deliver(event);
  // Destroying the last window asks to exit with no code, a request that listeners may still
  // prevent.
  if (backend_->window_labels().empty()) on_exit_requested(std::nullopt);
}

void AppCore::on_exit_requested(std::optional<int> code) {
  // Once the loop has stopped, further exit requests do nothing, so exit is delivered at most once
  // per stop.
  if (!loop_running.load()) return;
  RunEvent request{.kind = RunEvent::Kind::exit_requested, .exit_code = code};
  deliver(request);
  if (request.prevented) return;
  // No code given means exit code 0.
  exit_code = code.value_or(0);
  RunEvent exit{.kind = RunEvent::Kind::exit, .exit_code = exit_code};
  deliver(exit);
  loop_running.store(false);
  backend_->quit();
}

void AppCore::on_menu_event(const std::string& item_id) {
  // Handlers are copied under tray_lock and called after it is released, so a handler runs without
  // the lock held.
  std::vector<std::function<void(const std::string&)>> handlers;
  {
    std::lock_guard held(tray_lock);
    for (auto& [id, handler] : menu_handlers) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler(item_id);
}

Outcome AppCore::create_window(const WindowParams& params) {
  // The window is made on the main thread; params are copied into the task.
  return call_on_main<void>([this, params]() -> Outcome {
    // A duplicate label is refused before any script is built.
    for (const auto& label : backend_->window_labels()) {
      if (label == params.label)
        return std::unexpected("a window labelled " + params.label + " already exists");
    }
    WindowScripts scripts;
    scripts.channel = context->channel_script;
    replace_all(scripts.channel, "__KORVO_INVOKE_KEY__", invoke_key_);
    replace_all(scripts.channel, "__KORVO_MESSAGE_LIMIT__",
                std::to_string(kPageMessageLimits.max_bytes));
    // Document-start scripts run in this order: the context's page API scripts, each facility's
    // script, then the window's own init_script.
    for (const auto& script : context->page_api_scripts) scripts.document_start.push_back(script);
    for (auto& facility : facilities) {
      if (auto script = facility->page_script(); !script.empty())
        scripts.document_start.push_back(script);
    }
    if (!params.init_script.empty()) scripts.document_start.push_back(params.init_script);
    if (auto made = backend_->create_window(params, scripts, *context); !made) return made;
    // Facilities learn of the window only after the backend has made it.
    for (auto& facility : facilities) facility->on_window_created(handle(), params.label);
    return {};
  });
}

namespace {

void drop(const PageMessage& message, const std::string& why) {
  std::fprintf(stderr, "dropped a page message %s (window %s)\n", why.c_str(),
               message.window_label.c_str());
}

// A keyed call that cannot be read is answered, with one line here too.
void refuse(PageMessage& message, const std::string& why, std::string sentence) {
  std::fprintf(stderr, "refused a page message %s (window %s)\n", why.c_str(),
               message.window_label.c_str());
  message.respond(std::unexpected(std::move(sentence)));
}

std::string nesting_sentence() {
  return "the call nests deeper than " + std::to_string(kPageMessageLimits.max_depth) + " levels";
}

}  // namespace

// The handler lives only in the top frame's own script world, whose script alone holds the key
// and names its document (the caller); page code reaches it through events on its window.
void AppCore::on_page_message(PageMessage message) try {
  // A message without this run's key gets no reply at all, only a log line, unlike the refusals
  // below.
  if (message.key != invoke_key_) return drop(message, "without this run's invoke key");
  auto read = read_json_pruned(message.body, kPageMessageLimits);
  if (!read) {
    // An oversized body is reported by its size rather than by the parser's error.
    if (message.body.size() > kPageMessageLimits.max_bytes) {
      return refuse(
          message, "that is too large: " + read.error(),
          "the call is larger than " + std::to_string(kPageMessageLimits.max_bytes) + " bytes");
    }
    return refuse(message, "that is not JSON text: " + read.error(),
                  "the call is not readable JSON text: " + read.error());
  }
  nlohmann::json& body = read->value;
  if (!body.is_object()) {
    return refuse(message, "that is not a JSON object", "the call is not a JSON object");
  }
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string()) {
    return refuse(message, "whose \"cmd\" is not a string", "the call's command is not a string");
  }
  auto bytes_field = body.find("bytes");
  if (bytes_field != body.end() && !bytes_field->is_boolean()) {
    return refuse(message, "whose \"bytes\" is not a boolean",
                  "the call's bytes marker is not a boolean");
  }
  // An absent "bytes" member counts as false.
  const bool bytes = bytes_field != body.end() && bytes_field->get<bool>();
  std::string command = std::move(cmd->get_ref<std::string&>());
  nlohmann::json args;
  // With bytes set, args stay JSON null and the "args" member is not read.
  if (!bytes) {
    auto given = body.find("args");
    args = given == body.end() ? nlohmann::json::object() : std::move(*given);
  }

  PageContext page = page_context_of(message.page_url, message.page_origin);
  auto allowed = check_access(context->access.table, command, message.window_label,
                              message.webview_label, page);
  // An access refusal goes back to the page with the check's sentence and no log line.
  if (!allowed) {
    message.respond(std::unexpected(allowed.error()));
    return;
  }
  // The program's own commands read their arguments slot by slot and judge a value read past
  // there; a facility's or the platform's reads them whole.
  if (read->pruned) {
    if (command.starts_with("plugin:")) {
      return refuse(message, "nested too deeply", nesting_sentence());
    }
    std::fprintf(stderr,
                 "refused a page message's values nested deeper than %zu levels, which stand as "
                 "too deep (window %s)\n",
                 kPageMessageLimits.max_depth, message.window_label.c_str());
  }
  // The calling document's own address, which its script reports with each call: the window's
  // may be many megabytes long, and a task need not come back to the loop to ask.
  WindowUrl window_url = std::move(message.page_url);
  // respond is moved out and left null, so the outer handlers below see no responder and do not
  // answer a second time.
  Invoke call(handle(), command, std::move(args), bytes, message.window_label,
              message.webview_label, std::move(page), std::move(*allowed),
              std::exchange(message.respond, nullptr), std::move(window_url));
  try {
    route(call);
  } catch (const std::exception& failure) {
    // A handler that threw before it answered: the call is answered all the same.
    std::fprintf(stderr, "a page call failed: %s (window %s)\n", failure.what(),
                 message.window_label.c_str());
    call.reply(std::unexpected("the call failed: " + std::string(failure.what())));
  } catch (...) {
    std::fprintf(stderr, "a page call failed (window %s)\n", message.window_label.c_str());
    call.reply(std::unexpected(std::string("the call failed")));
  }
} catch (const std::exception& failure) {
  std::fprintf(stderr, "a page message failed: %s\n", failure.what());
  // Unless the call has already gone on with its reply.
  if (message.key == invoke_key_ && message.respond) {
    message.respond(std::unexpected("the call failed: " + std::string(failure.what())));
  }
} catch (...) {
  std::fprintf(stderr, "a page message failed\n");
  if (message.key == invoke_key_ && message.respond) {
    message.respond(std::unexpected(std::string("the call failed")));
  }
}

void AppCore::route(Invoke& call) {
  const std::string& command = call.command();
  bool handled = false;
  // "plugin:opener|open_url" splits into plugin "opener" (from index 7, just past "plugin:") and
  // name "open_url".
  if (command.starts_with("plugin:")) {
    auto bar = command.find('|');
    if (bar != std::string::npos) {
      std::string_view plugin = std::string_view(command).substr(7, bar - 7);
      std::string_view name = std::string_view(command).substr(bar + 1);
      for (auto& facility : facilities) {
        // The first facility of that name that handles the command wins; one that returns false
        // lets later ones and then the platform commands try.
        if (facility->name() == plugin) handled = facility->handle_command(name, call);
        if (handled) break;
      }
      if (!handled) handled = handle_platform_command(call);
    }
  } else if (invoke_handler) {
    handled = invoke_handler(call);
  }
  // A "plugin:" command without "|", or any other command when no invoke handler is set, ends here
  // as not found.
  if (!handled) call.reject("Command " + command + " not found");
}

std::expected<int, std::string> App::run(RunEventHandler on_run_event) {
  auto core = handle_.core();
  core->run_handler = std::move(on_run_event);
  core->backend_->run(*core);
  core->loop_running.store(false);
  {
    // loop_ended is set under dialogs_lock and every waiter is woken, so waits on dialogs end once
    // the loop is gone.
    std::lock_guard held(core->dialogs_lock);
    core->loop_ended = true;
    core->dialogs_changed.notify_all();
  }
  // A setup failure takes precedence over the exit code.
  if (core->setup_error) return std::unexpected(*core->setup_error);
  return core->exit_code;
}

AppBuilder::AppBuilder() : core_(std::make_shared<AppCore>()) {}

Outcome AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  // Only one state per type: a second one is refused and the first is kept.
  if (core_->states.contains(type)) {
    return std::unexpected(std::string("state of type ") + type.name() + " is already managed");
  }
  core_->states.emplace(type, std::move(state));
  return {};
}

void AppBuilder::invoke_handler(InvokeHandler handler) {
  core_->invoke_handler = std::move(handler);
}
void AppBuilder::facility(std::unique_ptr<Facility> facility) {
  core_->facilities.push_back(std::move(facility));
}
void AppBuilder::setup(SetupHook hook) { core_->setup_hook = std::move(hook); }
void AppBuilder::args(std::vector<std::string> argv) { core_->launch_args = std::move(argv); }

std::expected<App, BuildFailure> AppBuilder::build(AppContext context, BackendFactory backend) {
  // The context is installed before facilities initialise, so their init can read it.
  core_->context = std::make_unique<AppContext>(std::move(context));
  AppHandle handle = core_->handle();
  for (auto& facility : core_->facilities) {
    if (auto ready = facility->init(handle); !ready) {
      return std::unexpected(BuildFailure{std::string(facility->name()) + ": " + ready.error()});
    }
    // A facility that set end_during_build stops the build at once: later facilities are not
    // initialised and no backend is made.
    if (core_->end_during_build) {
      return std::unexpected(
          BuildFailure{"handed over to the running instance", core_->end_during_build});
    }
  }
  // The backend is made only after every facility has initialised.
  auto made = backend();
  if (!made) return std::unexpected(BuildFailure{made.error()});
  core_->backend_ = std::move(*made);
  return App(handle);
}

}  // namespace shell
