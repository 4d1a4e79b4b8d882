#include "src/local_tray/quit.hpp"

#include <exception>

#include "shell/core/task.hpp"
#include "src/lib/shared.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/state.hpp"
#include "src/local_tray/managed_state.hpp"
#include "src/local_tray/state.hpp"
#include "src/local_tray/tray.hpp"

namespace korvo {

std::string attention_text(std::string_view error) {
  return std::string(ATTENTION_SENTENCE) + "\n\n" + std::string(error);
}

void request_quit(const shell::AppHandle& app, int exit_code) {
  auto& state = managed_state<LocalTrayState>(app);
  if (state.quit_requested.exchange(true)) return;
  state.stopping.fetch_add(1);
  app.runtime().submit_blocking([app, exit_code] { run_quit_task(app, exit_code); });
}

std::expected<void, std::string> stop_local_execution(const shell::AppHandle& app) {
  auto& runner = managed_state<LocalRunnerState>(app);
  runner.shared->quitting.store(true);
  // Holding `setup` while listing waits out any running setup body and keeps
  // new ones out until the listing is done.
  auto setup = runner.setup->lock();
  if (!setup) return std::unexpected(setup.error());
  // Every connection is made under the root; where it cannot be named, none
  // can exist and nothing is left to stop.
  auto root = local_execution_dir(app);
  if (!root) return {};
  auto connections = list_connections_in(*root);
  if (!connections) return std::unexpected(connections.error());
  return {};
}

void run_quit_task(const shell::AppHandle& app, int exit_code) {
  auto& state = managed_state<LocalTrayState>(app);
  std::expected<void, std::string> stopped;
  try {
    stopped = stop_local_execution(app);
  } catch (...) {
    // An attempt that ended abnormally must not leave the app unable to quit.
    stopped = std::unexpected(shell::failed_task_text("quit", std::current_exception()));
  }
  if (stopped) {
    // Set before the exit is asked for, so the exit request it raises passes.
    state.exit_allowed.store(true);
    app.exit(exit_code);
    return;
  }
  managed_state<LocalRunnerState>(app).shared->quitting.store(false);
  state.stopping.fetch_sub(1);
  state.quit_requested.store(false);
  show_main_window(app);
  show_attention_dialog(app, attention_text(stopped.error()));
}

void show_attention_dialog(const shell::AppHandle& app, const std::string& text) {
  app.message_box(std::string(ATTENTION_TITLE), text);
}

void on_run_event(const shell::AppHandle& app, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEvent::Kind::exit_requested: {
      if (managed_state<LocalTrayState>(app).exit_allowed.load()) return;
      event.prevent_exit();
      request_quit(app, event.exit_code.value_or(0));
      return;
    }
    case shell::RunEvent::Kind::window_close_requested: {
      if (event.label != "main") return;
      if (!app.tray_by_id(TRAY_ID)) return;
      event.prevent_close();
      if (const auto main = app.window("main")) (void)main->hide();
      return;
    }
    default:
      return;
  }
}

}  // namespace korvo
