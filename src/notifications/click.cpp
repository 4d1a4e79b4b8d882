/*
 * Handles clicks that arrive as notification URLs. A URL with the notification scheme and host
 * opens the task named by its "path" query value, or only shows the main window if there is none.
 * The task URL is built off the main thread, and then navigation and showing happen on the main
 * thread.
 */
#include "src/notifications/click.hpp"

#include <cstdio>

#include "src/lib/shared.hpp"
#include "src/notifications/notifications.hpp"
#include "src/notifications/task_url.hpp"

namespace korvo {

bool handle_notification_url(const shell::AppHandle& app, const url::Url& link) {
  // Any other URL is left to the caller, which learns this from the false result.
  if (link.scheme != NOTIFICATION_SCHEME || link.host != NOTIFICATION_HOST) return false;
  // The first "path" pair wins; later ones are ignored.
  for (const auto& [key, value] : url::parse_form(link.query.value_or(""))) {
    if (key == "path") {
      open_notification_task(app, value);
      return true;
    }
  }
  show_main_window(app);
  return true;
}

void open_notification_task(const shell::AppHandle& app, std::string_view task_path) {
  auto task_url = notification_task_url(desktop_base_url(), task_path);
  // An invalid path or base ends the click here, before anything is queued for the main thread.
  if (!task_url) return;
  (void)app.run_on_main_thread(
      [app, task_url = std::move(*task_url)] { open_task_on_main_thread(app, task_url); });
}

void open_task_on_main_thread(const shell::AppHandle& app, const url::Url& task_url) {
  auto main = app.window("main");
  if (!main) return;
  // A failed navigation is only logged; the window is still shown.
  if (auto navigated = main->navigate(task_url.href()); !navigated) {
    std::fprintf(stderr, "failed to open notification task: %s\n", navigated.error().c_str());
  }
  show_main_window(app);
}

}  // namespace korvo
