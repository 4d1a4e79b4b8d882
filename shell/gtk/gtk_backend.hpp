// The Linux backend: GTK 3 windows with WebKitGTK web views, an Ayatana
// indicator for the tray, libnotify for notifications. Private to the module.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/core/backend.hpp"

namespace shell::gtk {

class GtkBackend;

struct WindowEntry {
  GtkBackend* backend = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  bool minimized = false;
  bool maximized = false;
  bool fullscreen = false;
  // Where the window last was on screen, while it is hidden.
  std::optional<WindowGeometry> hidden_place;
  // The page shown is the engine's error page for a failed load.
  bool load_failed = false;
  bool error_page_pending = false;
};

struct TrayEntry {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  std::filesystem::path icon_dir;
};

// Runs `work` on the main loop; safe from any thread.
void post_to_main(std::function<void()> work);

class GtkBackend final : public Backend {
 public:
  GtkBackend();
  ~GtkBackend() override;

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

  // Signal handlers' way back in.
  BackendEvents* events() const { return events_; }
  void set_tray_host(bool present) { tray_host_ = present; }
  void query_tray_host();
  const AppContext* context() const { return context_; }
  void window_destroyed(WindowEntry* entry);

 private:
  std::expected<WindowEntry*, std::string> find(const std::string& label);
  void ensure_local_scheme();
  WebKitWebContext* web_context();
  void watch_load_failures(WindowEntry& entry);
  void forget_load_failure(WindowEntry& entry);
  void retry_failed_load(WindowEntry& entry);

  std::thread::id main_thread_ = std::this_thread::get_id();
  BackendEvents* events_ = nullptr;
  const AppContext* context_ = nullptr;
  bool scheme_registered_ = false;
  WebKitWebContext* web_context_ = nullptr;
  bool quit_requested_ = false;
  bool running_ = false;
  bool shutting_down_ = false;
  std::vector<guint> signal_sources_;
  std::map<std::string, std::unique_ptr<WindowEntry>> windows_;
  std::map<std::string, std::unique_ptr<TrayEntry>> trays_;
  std::map<std::string, GtkWidget*> menu_items_;
  void watch_tray_host();
  void remove_tray_icons();
  GDBusProxy* tray_watcher_ = nullptr;
  GCancellable* tray_watch_cancel_ = nullptr;
  // Whether a StatusNotifier host shows tray icons at all.
  bool tray_host_ = false;
  bool notify_ready_ = false;
};

// A window's page policy: document ends, unshowable navigations, downloads.
void watch_page(WindowEntry& entry);
// Disconnects every handler of the entry's view, the load-failure watch's too.
void unwatch_page(WindowEntry& entry);

// Helpers shared by the backend's files.
GdkPixbuf* pixbuf_from_rgba(const RgbaIcon& icon);
std::string os_error(int code);

}  // namespace shell::gtk
