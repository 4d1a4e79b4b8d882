#include "src/local_tray/tray.hpp"

#include <memory>
#include <utility>

#include "shell/core/task.hpp"
#include "src/lib/shared.hpp"
#include "src/local_tray/managed_state.hpp"
#include "src/local_tray/state.hpp"
#include "src/local_tray/status.hpp"

namespace korvo {

namespace {

shell::MenuItemSpec text_item(std::string_view id, std::string text, bool enabled) {
  return shell::MenuItemSpec{.kind = shell::MenuItemSpec::Kind::text,
                             .id = std::string(id),
                             .text = std::move(text),
                             .enabled = enabled};
}

// One pass every TRAY_REFRESH_INTERVAL, for as long as the runtime runs.
// Update failures are ignored: the next pass tries again.
shell::Task<void> refresh_tray_loop(shell::AppHandle app, shell::Tray tray) {
  const std::string status_item(STATUS_ITEM_ID);
  const std::string quit_item(QUIT_ITEM_ID);
  auto& state = managed_state<LocalTrayState>(app);
  for (;;) {
    const std::size_t stopping = state.stopping.load();
    (void)tray.set_item_enabled(quit_item, !state.quit_requested.load());
    if (stopping != 0) {
      (void)tray.set_item_text(status_item, std::string(STATUS_UPDATING));
    } else {
      // Named, not temporaries: g++ 12 may destroy temporaries of a co_await
      // expression twice.
      std::string task_name("local status probe");
      auto probe = [&app] { return run_status_probe_task(app); };
      auto probed = co_await shell::blocking(app, std::move(task_name), probe);
      if (!probed || !*probed) {
        (void)tray.set_item_text(status_item, std::string(STATUS_UNAVAILABLE));
      } else if (state.stopping.load() != 0) {
        // A quit began while the probe ran: its result is stale already.
        continue;
      } else {
        const LocalStatus& status = **probed;
        const std::string text = status_text(status);
        (void)tray.set_item_text(status_item, text);
        (void)tray.set_tooltip(tray_tooltip(text));
        (void)tray.set_item_text(quit_item, quit_item_text(status));
      }
    }
    co_await shell::sleep_for(app, TRAY_REFRESH_INTERVAL);
  }
}

}  // namespace

void spawn_tray_refresh(const shell::AppHandle& app, shell::Tray tray) {
  shell::spawn(app, refresh_tray_loop(app, std::move(tray)));
}

shell::Outcome build_tray(const shell::AppHandle& app) {
  shell::TraySpec spec;
  spec.id = TRAY_ID;
  spec.tooltip = std::string(PRODUCT_NAME);
  if (const auto& icon = app.context().default_window_icon; !icon.rgba.empty()) spec.icon = icon;
  spec.menu = {
      text_item(STATUS_ITEM_ID, std::string(STATUS_CHECKING), false),
      shell::MenuItemSpec{.kind = shell::MenuItemSpec::Kind::separator},
      text_item(OPEN_ITEM_ID, open_item_text(), true),
      text_item(QUIT_ITEM_ID, quit_text(), true),
  };
  spec.menu_on_left_click = true;

  // The shell keeps the handler for the app's whole life; a weak reference
  // keeps it from holding the app alive in turn.
  std::weak_ptr<shell::AppCore> weak = app.core();
  auto tray = app.create_tray(spec, [weak](const std::string& item_id) {
    if (auto core = weak.lock()) on_tray_menu_event(shell::AppHandle(std::move(core)), item_id);
  });
  if (!tray) return std::unexpected(tray.error());
  spawn_tray_refresh(app, std::move(*tray));
  return {};
}

void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id) {
  if (item_id == OPEN_ITEM_ID) {
    show_main_window(app);
  } else if (item_id == QUIT_ITEM_ID) {
    request_quit(app, 0);
  }
}

}  // namespace korvo
