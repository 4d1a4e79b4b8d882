/*
 * Implements the handle types that code on any thread uses to reach the application core and its
 * backend. Window and Tray hold a shared core pointer plus a label or id. Their actions run at
 * once on the main thread and are posted from anywhere else, and a posted action counts as a
 * success as soon as it is queued. Their queries go through call_on_main and wait for the loop's
 * answer. AppHandle adds lookup of managed states and facilities, the listener map guarded by
 * listeners_lock, tray menu handlers stored under tray_lock, dialogs, and per-user folders read
 * from the environment.
 */
#include "shell/core/app_handle.hpp"

#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "shell/core/app_core.hpp"

namespace shell {
namespace {

constexpr const char* kNoWindow = "window not found";

}  // namespace

Window::Window(std::shared_ptr<AppCore> core, std::string label)
    : core_(std::move(core)), label_(std::move(label)) {}

namespace {

// Runs a window action now on the main thread, or posts it from elsewhere.
Outcome act(AppCore& core, const std::string& label, Outcome (Backend::*op)(const std::string&)) {
  // On the main thread the backend's result is returned directly. From other threads the backend
  // pointer, label and member pointer are captured by value and the action's own result is
  // dropped, so success only means that the work was queued.
  if (core.on_main_thread()) return (core.backend()->*op)(label);
  auto* backend = core.backend();
  if (!core.post([backend, label, op] { (void)(backend->*op)(label); })) {
    return std::unexpected("the event loop is not running");
  }
  return {};
}

// Queries go through call_on_main, which runs the work inline on the main thread and otherwise
// waits up to ten seconds. A stalled loop therefore yields "the event loop did not answer" instead
// of a hang.
template <class R>
std::expected<R, std::string> ask(
    AppCore& core, const std::string& label,
    std::expected<R, std::string> (Backend::*op)(const std::string&)) {
  auto* backend = core.backend();
  return core.call_on_main<R>([backend, label, op] { return (backend->*op)(label); });
}

}  // namespace

std::expected<std::string, std::string> Window::url() const {
  return ask<std::string>(*core_, label_, &Backend::current_url);
}
Outcome Window::navigate(const std::string& url) const {
  // Follows the same pattern as act, written out because navigate needs the url as well as the
  // label.
  if (core_->on_main_thread()) return core_->backend()->navigate(label_, url);
  auto* backend = core_->backend();
  if (!core_->post([backend, label = label_, url] { (void)backend->navigate(label, url); })) {
    return std::unexpected("the event loop is not running");
  }
  return {};
}
Outcome Window::show() const { return act(*core_, label_, &Backend::show); }
Outcome Window::unminimize() const { return act(*core_, label_, &Backend::unminimize); }
Outcome Window::set_focus() const { return act(*core_, label_, &Backend::focus); }
Outcome Window::hide() const { return act(*core_, label_, &Backend::hide); }
std::expected<bool, std::string> Window::is_focused() const {
  return ask<bool>(*core_, label_, &Backend::is_focused);
}
std::expected<bool, std::string> Window::is_visible() const {
  return ask<bool>(*core_, label_, &Backend::is_visible);
}
std::expected<bool, std::string> Window::is_minimized() const {
  return ask<bool>(*core_, label_, &Backend::is_minimized);
}

Tray::Tray(std::shared_ptr<AppCore> core, std::string id)
    : core_(std::move(core)), id_(std::move(id)) {}

namespace {

// The generic form of act for tray calls, whose backend operations take ids rather than a window
// label; a posted call's own result is discarded in the same way.
Outcome on_main_or_post(AppCore& core, std::function<Outcome()> work) {
  if (core.on_main_thread()) return work();
  if (!core.post([work = std::move(work)] { (void)work(); })) {
    return std::unexpected("the event loop is not running");
  }
  return {};
}

}  // namespace

Outcome Tray::set_tooltip(const std::string& text) const {
  auto* backend = core_->backend();
  return on_main_or_post(*core_,
                         [backend, id = id_, text] { return backend->set_tray_tooltip(id, text); });
}
Outcome Tray::set_item_text(const std::string& item_id, const std::string& text) const {
  // The backend addresses the menu item by item_id alone; this tray's id is not passed along.
  auto* backend = core_->backend();
  return on_main_or_post(
      *core_, [backend, item_id, text] { return backend->set_menu_item_text(item_id, text); });
}
Outcome Tray::set_item_enabled(const std::string& item_id, bool enabled) const {
  auto* backend = core_->backend();
  return on_main_or_post(*core_, [backend, item_id, enabled] {
    return backend->set_menu_item_enabled(item_id, enabled);
  });
}

AppHandle::AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

// The stored pointer is type-erased; try_state casts it back to T, which matches because manage
// stored it under typeid(T).
void* AppHandle::find_state(std::type_index type) const {
  if (!core_) return nullptr;
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second.get();
}

// Compares each facility's dynamic type with the requested one, so a facility is found only by its
// exact most-derived type. When several facilities share a type, the first in registration order
// wins.
Facility* AppHandle::find_facility(std::type_index type) const {
  for (auto& facility : core_->facilities) {
    if (std::type_index(typeid(*facility)) == type) return facility.get();
  }
  return nullptr;
}

const AppContext& AppHandle::context() const { return *core_->context; }
Runtime& AppHandle::runtime() const { return *core_->runtime; }

// Fetches every current label on the main thread and then matches locally. A Window is built only
// for a label that exists at that moment, and any query failure, a timeout included, gives
// nullopt.
std::optional<Window> AppHandle::window(std::string_view label) const {
  auto* backend = core_->backend();
  if (backend == nullptr) return std::nullopt;
  auto labels = core_->call_on_main<std::vector<std::string>>(
      [backend]() -> std::expected<std::vector<std::string>, std::string> {
        return backend->window_labels();
      });
  if (!labels) return std::nullopt;
  for (const auto& existing : *labels) {
    if (existing == label) return Window(core_, existing);
  }
  return std::nullopt;
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> found;
  auto* backend = core_->backend();
  if (backend == nullptr) return found;
  // Unlike window, a failed label query here produces an empty list rather than a distinct error.
  auto labels = core_->call_on_main<std::vector<std::string>>(
      [backend]() -> std::expected<std::vector<std::string>, std::string> {
        return backend->window_labels();
      });
  if (labels) {
    for (auto& label : *labels) found.emplace_back(core_, label);
  }
  return found;
}

Outcome AppHandle::create_window(const WindowParams& params) const {
  return core_->create_window(params);
}

bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

Outcome AppHandle::run_on_main_thread(std::function<void()> work) const {
  // Runs the work inline on the main thread, so callers there see its effects before this returns.
  if (core_->on_main_thread()) {
    work();
    return {};
  }
  if (!core_->post(std::move(work))) return std::unexpected("the event loop is not running");
  return {};
}

void AppHandle::exit(int code) const {
  auto core = core_;
  // The request is posted even from the main thread, so the loop handles it after the current
  // work. If posting fails, the stdio buffers are flushed by hand because _Exit skips destructors
  // and atexit handlers.
  if (!core->post([core, code] { core->on_exit_requested(code); })) {
    // No loop to deliver the request to: end at once with the code.
    std::fflush(nullptr);
    std::_Exit(code);
  }
}

std::uint64_t AppHandle::listen(std::string event, Listener listener) const {
  std::lock_guard held(core_->listeners_lock);
  // Ids start at 1 and only grow, so no id is reused within a run. Several listeners may share one
  // event name.
  auto id = core_->next_listener++;
  core_->listeners.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void AppHandle::unlisten(std::uint64_t id) const {
  std::lock_guard held(core_->listeners_lock);
  core_->listeners.erase(id);
}

void AppHandle::emit(const std::string& event, const std::string& payload) const {
  std::vector<Listener> matching;
  {
    std::lock_guard held(core_->listeners_lock);
    for (auto& [id, entry] : core_->listeners) {
      if (entry.first == event) matching.push_back(entry.second);
    }
  }
  for (auto& listener : matching) listener(payload);
}

std::expected<Tray, std::string> AppHandle::create_tray(
    const TraySpec& spec, std::function<void(const std::string&)> on_menu) const {
  auto* backend = core_->backend();
  // The tray is created on the main thread and waited for. Only after success is the menu handler
  // stored under spec.id, replacing any handler already stored for that id.
  auto made = core_->call_on_main<void>([backend, spec] { return backend->create_tray(spec); });
  if (!made) return std::unexpected(made.error());
  std::lock_guard held(core_->tray_lock);
  core_->menu_handlers[spec.id] = std::move(on_menu);
  return Tray(core_, spec.id);
}

std::optional<Tray> AppHandle::tray_by_id(std::string_view id) const {
  auto* backend = core_->backend();
  std::string wanted(id);
  // A failed query and a missing tray both give nullopt.
  auto exists = core_->call_on_main<bool>([backend, wanted]() -> std::expected<bool, std::string> {
    return backend->has_tray(wanted);
  });
  if (!exists || !*exists) return std::nullopt;
  return Tray(core_, wanted);
}

void AppHandle::pick_folders(
    const std::string& title,
    std::function<void(std::optional<std::vector<std::string>>)> done) const {
  auto* backend = core_->backend();
  auto posted = run_on_main_thread(
      [backend, title, done]() mutable { backend->pick_folders(title, std::move(done)); });
  // If the work cannot be posted, done runs at once on the calling thread with nullopt, the same
  // value a cancelled picker produces.
  if (!posted) done(std::nullopt);
}

void AppHandle::message_box(const std::string& title, const std::string& text) const {
  auto* backend = core_->backend();
  // On the main thread the box is shown with an empty callback and the call returns at once,
  // because waiting here would block the loop that must show the box.
  if (core_->on_main_thread()) {
    backend->show_message_box(title, text, [] {});
    return;
  }
  // Waits for the dismissal, or for the loop's end, which closes every box.
  auto dismissed = std::make_shared<bool>(false);
  auto core = core_;
  // The backend keeps the box's callback: a strong handle there would keep
  // the app alive through its own backend.
  std::weak_ptr<AppCore> weak = core;
  if (!core->post([backend, title, text, weak, dismissed] {
        backend->show_message_box(title, text, [weak, dismissed] {
          // The waiting caller holds a strong core pointer, so a failed lock means it has already
          // returned and nothing needs waking.
          auto core = weak.lock();
          if (!core) return;
          std::lock_guard held(core->dialogs_lock);
          *dismissed = true;
          core->dialogs_changed.notify_all();
        });
      })) {
    // When nothing could be posted, the call returns without showing a box.
    return;
  }
  std::unique_lock held(core->dialogs_lock);
  // Wakes when the callback sets the shared flag or when loop_ended is set. The flag is shared so
  // that it outlives this frame if the callback fires after the loop's end has already released
  // the wait.
  core->dialogs_changed.wait(held, [&] { return *dismissed || core->loop_ended; });
}

std::expected<ProcessExit, std::string> AppHandle::run_process(
    const std::vector<std::string>& argv) const {
  auto* backend = core_->backend();
  // There is no main-thread hop here: the process is started and waited for on the calling thread.
  if (backend == nullptr) return std::unexpected("no backend");
  return backend->run_process(argv);
}

Outcome AppHandle::show_notification(const NotificationSpec& spec) const {
  auto* backend = core_->backend();
  return core_->call_on_main<void>([backend, spec] { return backend->show_notification(spec); });
}

namespace {

std::expected<std::filesystem::path, std::string> own_dir(const AppSettings& settings,
                                                          const char* variable,
                                                          const char* below_home) {
  std::filesystem::path base;
  // Only an absolute value counts; a variable that is unset, empty or relative falls through to
  // HOME. Example: with XDG_DATA_HOME unset, HOME=/home/u and bundle identifier a.b, the result is
  // /home/u/.local/share/a.b.
  if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') {
    base = set;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = std::filesystem::path(home) / below_home;
  } else {
    return std::unexpected("unknown path");
  }
  return base / settings.bundle_identifier;
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_dir(const AppSettings& settings) {
  return own_dir(settings, "XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> local_cache_dir(const AppSettings& settings) {
  return own_dir(settings, "XDG_CACHE_HOME", ".cache");
}

std::expected<std::filesystem::path, std::string> AppHandle::local_data_dir() const {
  return shell::local_data_dir(context().settings);
}

std::expected<std::filesystem::path, std::string> AppHandle::executable_path() const {
  // The function-local static is initialised once per process in a thread-safe way, so a failed
  // read of /proc/self/exe is also cached and returned by every later call.
  static const std::expected<std::filesystem::path, std::string> once =
      []() -> std::expected<std::filesystem::path, std::string> {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
      return std::unexpected(error.message() + " (os error " + std::to_string(error.value()) + ")");
    return path;
  }();
  return once;
}

const std::vector<std::string>& AppHandle::launch_args() const { return core_->launch_args; }

// This only records the code in the core; nothing ends here.
void AppHandle::end_during_build(int code) const { core_->end_during_build = code; }

}  // namespace shell
