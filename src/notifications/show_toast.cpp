/*
 * Shows a toast by building its XML and app id and passing them to the registered notification
 * facility. A missing executable path or facility is returned as an error, and no toast is shown.
 */
#include "shell/facilities/notification.hpp"
#include "src/notifications/task_url.hpp"
#include "src/notifications/toast.hpp"

namespace korvo {

shell::Outcome show_toast(const shell::AppHandle& app, const std::string& title,
                          const std::string& body, const std::optional<std::string>& task_path) {
  auto executable = app.executable_path();
  if (!executable) return std::unexpected(executable.error());
  // The app id depends on the executable's location; see toast_app_id.
  std::string app_id = toast_app_id(executable->string(), app.context().settings.bundle_identifier);
  std::string xml = toast_xml(notification_launch_url(task_path), title, body);
  auto* notifications = app.facility<shell::NotificationFacility>();
  if (notifications == nullptr)
    return std::unexpected("the notification facility is not registered");
  return notifications->show_toast_xml(app, app_id, xml);
}

}  // namespace korvo
