// The one narrow interface a platform implements. Every method but post(),
// run_process() and show_message_box_blocking() is called on the main thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/context.hpp"
#include "shell/core/page_boundary.hpp"
#include "shell/core/types.hpp"

namespace shell {

using Outcome = std::expected<void, std::string>;

// A message that a page posted on the channel.
struct PageMessage {
  std::string window_label;
  std::string webview_label;
  std::string key;  // the invoke key the channel's script holds
  // The document that sent it: its origin as the engine sees it ("null"
  // when opaque) and its URL.
  std::string page_origin;
  std::string page_url;
  std::string body;  // JSON text: {"cmd", "args", "bytes"}
  std::function<void(std::expected<nlohmann::json, std::string>)> respond;
};

// What a backend reports to the core, always on the main thread.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;
  virtual void on_loop_ready() = 0;
  virtual void on_page_message(PageMessage message) = 0;
  // Returns true when the close was prevented.
  virtual bool on_close_requested(const std::string& label) = 0;
  virtual void on_window_destroyed(const std::string& label) = 0;
  // The window's top document was replaced (navigation, reload, error page).
  virtual void on_document_replaced(const std::string& /*label*/) {}
  // The top document navigated to an address the engine cannot show; the
  // document stays.
  virtual void on_unshowable_navigation(const std::string& /*label*/,
                                        const std::string& /*page_url*/,
                                        const std::optional<std::string>& /*page_origin*/,
                                        const std::string& /*target*/) {}
  // Whether a download may be offered for saving: the origin to name, or the
  // refusal.
  virtual std::expected<std::string, std::string> on_download(const DownloadRequest& request) {
    return std::unexpected("refused a download of " + shown_address(request.download_url));
  }
  // The platform asks the application to end (last window closed, SIGTERM).
  virtual void on_exit_requested(std::optional<int> code) = 0;
  virtual void on_menu_event(const std::string& item_id) = 0;
};

struct WindowScripts {
  std::vector<std::string> document_start;  // top frame only, in order
  // Runs first, in the top frame only, in a script world that page code
  // cannot reach; the channel's handler exists only there.
  std::string channel;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the event loop on the calling thread until quit().
  virtual void run(BackendEvents& events) = 0;
  virtual void post(std::function<void()> work) = 0;  // any thread
  virtual void quit() = 0;

  virtual Outcome create_window(const WindowParams& params, const WindowScripts& scripts,
                                const AppContext& context) = 0;
  virtual std::vector<std::string> window_labels() = 0;
  virtual Outcome navigate(const std::string& label, const std::string& url) = 0;
  virtual Outcome show(const std::string& label) = 0;
  virtual Outcome unminimize(const std::string& label) = 0;
  virtual Outcome focus(const std::string& label) = 0;
  virtual Outcome hide(const std::string& label) = 0;
  virtual std::expected<std::string, std::string> current_url(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_focused(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_visible(const std::string& label) = 0;
  virtual std::expected<bool, std::string> is_minimized(const std::string& label) = 0;
  virtual std::expected<WindowGeometry, std::string> geometry(const std::string& label) = 0;
  virtual Outcome set_geometry(const std::string& label, const WindowGeometry& geometry) = 0;
  virtual Outcome start_dragging(const std::string& label) = 0;
  virtual Outcome toggle_maximize(const std::string& label) = 0;
  virtual std::vector<Monitor> monitors() = 0;

  virtual Outcome create_tray(const TraySpec& spec) = 0;
  virtual bool has_tray(const std::string& id) = 0;
  virtual Outcome set_tray_tooltip(const std::string& id, const std::string& text) = 0;
  virtual Outcome set_menu_item_text(const std::string& item_id, const std::string& text) = 0;
  virtual Outcome set_menu_item_enabled(const std::string& item_id, bool enabled) = 0;

  // Calls `done` on the main thread when the picker closes.
  virtual void pick_folders(const std::string& title,
                            std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // Shows the box and calls `done` on the main thread when it is dismissed.
  virtual void show_message_box(const std::string& title, const std::string& text,
                                std::function<void()> done) = 0;

  virtual Outcome show_notification(const NotificationSpec& spec) = 0;
  // Blocking; called off the main thread.
  virtual std::expected<ProcessExit, std::string> run_process(
      const std::vector<std::string>& argv) = 0;
};

}  // namespace shell
