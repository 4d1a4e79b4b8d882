// An in-process backend for tests: windows, tray, dialogs, processes and
// notifications are plain records that a test inspects, with faults it can
// inject. Its event loop is a queue run by whichever thread calls run().
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/backend.hpp"

namespace shell::headless {

struct WindowRecord {
  WindowParams params;
  WindowScripts scripts;
  std::string url;
  std::vector<std::string> navigations;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
  WindowGeometry geometry;
  int focus_requests = 0;
};

struct TrayRecord {
  TraySpec spec;
  std::string tooltip;
};

struct MessageBoxRecord {
  std::string title;
  std::string text;
  bool dismissed = false;
};

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend();

  // Backend.
  void run(BackendEvents& events) override;
  void post(std::function<void()> work) override;
  void quit() override;
  Outcome create_window(const WindowParams& params, const WindowScripts& scripts,
                        const AppContext& context) override;
  std::vector<std::string> window_labels() override;
  Outcome navigate(const std::string& label, const std::string& url) override;
  Outcome show(const std::string& label) override;
  Outcome unminimize(const std::string& label) override;
  Outcome focus(const std::string& label) override;
  Outcome hide(const std::string& label) override;
  std::expected<std::string, std::string> current_url(const std::string& label) override;
  std::expected<bool, std::string> is_focused(const std::string& label) override;
  std::expected<bool, std::string> is_visible(const std::string& label) override;
  std::expected<bool, std::string> is_minimized(const std::string& label) override;
  std::expected<WindowGeometry, std::string> geometry(const std::string& label) override;
  Outcome set_geometry(const std::string& label, const WindowGeometry& geometry) override;
  Outcome start_dragging(const std::string& label) override;
  Outcome toggle_maximize(const std::string& label) override;
  std::vector<Monitor> monitors() override;
  Outcome create_tray(const TraySpec& spec) override;
  bool has_tray(const std::string& id) override;
  Outcome set_tray_tooltip(const std::string& id, const std::string& text) override;
  Outcome set_menu_item_text(const std::string& item_id, const std::string& text) override;
  Outcome set_menu_item_enabled(const std::string& item_id, bool enabled) override;
  void pick_folders(const std::string& title,
                    std::function<void(std::optional<std::vector<std::string>>)> done) override;
  void show_message_box(const std::string& title, const std::string& text,
                        std::function<void()> done) override;
  Outcome show_notification(const NotificationSpec& spec) override;
  std::expected<ProcessExit, std::string> run_process(
      const std::vector<std::string>& argv) override;

  // For tests; every accessor below is safe from any thread.
  // Makes the next calls of `operation` ("create_window", "navigate", "show",
  // "focus", "current_url", "is_focused", "create_tray", "notification", "process",
  // ...) fail with `text`, for `label` or for every label when it is empty.
  void fail(const std::string& operation, const std::string& text, const std::string& label = "");
  void clear_faults();

  std::optional<WindowRecord> window(const std::string& label);
  // Changes a window's state as the user would (on the loop thread).
  void set_window_state(const std::string& label, std::function<void(WindowRecord&)> change);
  // The window's page navigates its top frame to an address no view shows.
  void unshowable_navigation(const std::string& label, const std::string& target);
  // The user reloads the window's page: its document is replaced.
  void reload(const std::string& label);
  // The user closes a window: a close request, then the window goes unless prevented.
  void request_close(const std::string& label);
  // The platform asks the application to end (last window, SIGTERM).
  void request_exit(std::optional<int> code);

  std::optional<TrayRecord> tray(const std::string& id);
  void click_menu_item(const std::string& item_id);

  // Answers the next folder picker (queued answers are used first).
  void queue_picker_answer(std::optional<std::vector<std::string>> answer);
  std::vector<std::string> picker_titles();

  std::vector<MessageBoxRecord> message_boxes();
  // Dismisses the oldest open message box; false when none is open.
  bool dismiss_message_box();
  void auto_dismiss_message_boxes(bool on);

  std::vector<NotificationSpec> notifications();
  void click_notification(std::size_t index);

  std::vector<std::vector<std::string>> processes();
  // How started processes end; the default is exit code 0.
  void set_process_result(
      std::function<std::expected<ProcessExit, std::string>(const std::vector<std::string>&)>
          result);

  // Runs `work` on the loop thread and waits for it.
  void run_on_loop(std::function<void()> work);
  // A page message as the page channel would deliver it.
  void page_message(PageMessage message);

  // Signalled whenever any record changes; for bounded waits.
  bool wait_until(std::function<bool()> condition, std::chrono::milliseconds bound);

 private:
  std::optional<std::string> fault(const std::string& operation, const std::string& label);
  void changed();
  WindowRecord* find(const std::string& label);

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  BackendEvents* events_ = nullptr;

  std::map<std::string, WindowRecord> windows_;
  std::map<std::pair<std::string, std::string>, std::string> faults_;
  std::map<std::string, TrayRecord> trays_;
  std::deque<std::optional<std::vector<std::string>>> picker_answers_;
  std::vector<std::function<void(std::optional<std::vector<std::string>>)>> pending_pickers_;
  std::vector<std::string> picker_titles_;
  std::vector<MessageBoxRecord> boxes_;
  std::vector<std::function<void()>> box_done_;
  bool auto_dismiss_ = false;
  std::vector<NotificationSpec> notifications_;
  std::vector<std::vector<std::string>> processes_;
  std::function<std::expected<ProcessExit, std::string>(const std::vector<std::string>&)>
      process_result_;
  std::mutex changed_lock_;
  std::condition_variable changed_;
  std::uint64_t generation_ = 0;
};

}  // namespace shell::headless
