#include "src/lib/commands.hpp"

#include "src/lib/shared.hpp"
#include "src/notifications/in_front.hpp"
#include "src/notifications/task_url.hpp"
#include "src/notifications/toast.hpp"

namespace korvo {

Task<Reply> desktop_notification_send(shell::AppHandle app, std::string title, std::string body,
                                      std::optional<std::string> task_path) {
  if (task_path) {
    auto task_url = notification_task_url(desktop_base_url(), *task_path);
    if (!task_url) co_return std::unexpected(task_url.error());
    if (is_task_in_front(app, *task_url)) co_return nullptr;
  }
  // Named, not a temporary of the co_await (see shell::blocking).
  auto body_task = [app, title = std::move(title), body = std::move(body),
                    task_path = std::move(task_path)] {
    return show_toast(app, title, body, task_path);
  };
  auto toast = shell::blocking(app, "show_toast_task", body_task);
  auto shown = co_await std::move(toast);
  if (!shown) co_return std::unexpected(shown.error());
  if (!*shown) co_return std::unexpected(shown->error());
  co_return nullptr;
}

// The desktop's notification service asks for no permission: whatever the
// page requests, the answer is the same and the system is not asked.
Task<Reply> desktop_notification_permission(shell::AppHandle /*app*/, bool /*request*/) {
  co_return "granted";
}

}  // namespace korvo
