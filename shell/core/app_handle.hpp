// The cheap, copyable, thread-safe way into the running application.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/core/context.hpp"
#include "shell/core/types.hpp"

namespace shell {

class AppCore;
class Facility;
class Runtime;

using Outcome = std::expected<void, std::string>;

// The program's own data and cache folders, named by the bundle identifier
// (absolute XDG values only); "unknown path" when neither variable resolves.
std::expected<std::filesystem::path, std::string> local_data_dir(const AppSettings& settings);
std::expected<std::filesystem::path, std::string> local_cache_dir(const AppSettings& settings);

// A webview window found by label. Off the main thread, actions are posted to
// it and queries wait for its answer.
class Window {
 public:
  Window(std::shared_ptr<AppCore> core, std::string label);
  const std::string& label() const { return label_; }

  std::expected<std::string, std::string> url() const;
  Outcome navigate(const std::string& url) const;
  Outcome show() const;
  Outcome unminimize() const;
  Outcome set_focus() const;
  Outcome hide() const;
  std::expected<bool, std::string> is_focused() const;
  std::expected<bool, std::string> is_visible() const;
  std::expected<bool, std::string> is_minimized() const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string label_;
};

class Tray {
 public:
  Tray(std::shared_ptr<AppCore> core, std::string id);
  const std::string& id() const { return id_; }
  Outcome set_tooltip(const std::string& text) const;
  Outcome set_item_text(const std::string& item_id, const std::string& text) const;
  Outcome set_item_enabled(const std::string& item_id, bool enabled) const;

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
};

class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core);

  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  const AppContext& context() const;
  Runtime& runtime() const;

  // Windows.
  std::optional<Window> window(std::string_view label) const;
  std::vector<Window> windows() const;
  // On the main thread: created when it returns. Elsewhere: waits for it.
  Outcome create_window(const WindowParams& params) const;

  // Main thread.
  bool on_main_thread() const;
  // At once on the main thread, posted otherwise.
  Outcome run_on_main_thread(std::function<void()> work) const;
  // Raises an exit request carrying `code` on the main thread.
  void exit(int code) const;

  // Event bus; payloads are JSON text.
  using Listener = std::function<void(const std::string& payload)>;
  std::uint64_t listen(std::string event, Listener listener) const;
  void unlisten(std::uint64_t id) const;
  void emit(const std::string& event, const std::string& payload) const;

  // Tray; `on_menu` runs on the main thread with the clicked item's id.
  std::expected<Tray, std::string> create_tray(
      const TraySpec& spec, std::function<void(const std::string&)> on_menu) const;
  std::optional<Tray> tray_by_id(std::string_view id) const;

  // Dialogs. The picker calls back on the main thread, with nothing when it
  // was closed without a choice. The message box blocks its caller only.
  void pick_folders(const std::string& title,
                    std::function<void(std::optional<std::vector<std::string>>)> done) const;
  void message_box(const std::string& title, const std::string& text) const;

  // Starts a process and waits for it (any thread but the main one).
  std::expected<ProcessExit, std::string> run_process(const std::vector<std::string>& argv) const;
  Outcome show_notification(const NotificationSpec& spec) const;

  // `$XDG_DATA_HOME` (else ~/.local/share) joined with the bundle identifier;
  // "unknown path" when neither resolves.
  std::expected<std::filesystem::path, std::string> local_data_dir() const;
  // Determined once per process.
  std::expected<std::filesystem::path, std::string> executable_path() const;
  const std::vector<std::string>& launch_args() const;

  // For a facility while the application is built: end the process quietly
  // with `code` once its init returns (a second launch that handed over).
  void end_during_build(int code) const;

  template <class F>
  F* facility() const {
    return dynamic_cast<F*>(find_facility(typeid(F)));
  }

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
  void* find_state(std::type_index type) const;
  Facility* find_facility(std::type_index type) const;
  std::shared_ptr<AppCore> core_;
};

}  // namespace shell
