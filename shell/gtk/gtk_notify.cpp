// Notifications through libnotify (org.freedesktop.Notifications).
#include <libnotify/notify.h>

#include <string>
#include <string_view>

#include "shell/gtk/gtk_backend.hpp"

namespace shell::gtk {
namespace {

using Click = std::function<void()>;

void on_default_action(NotifyNotification*, char*, gpointer data) {
  auto* click = static_cast<Click*>(data);
  if (*click) (*click)();
}

void free_click(gpointer data) { delete static_cast<Click*>(data); }

// The notification must outlive its show call, or its action never arrives.
void on_closed(NotifyNotification* notification, gpointer) { g_object_unref(notification); }

// D-Bus strings end at a NUL; each one goes as U+FFFD, so the rest still shows.
std::string without_nul(std::string text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (auto at = text.find('\0'); at != std::string::npos; at = text.find('\0', at)) {
    text.replace(at, 1, kReplacement);
    at += kReplacement.size();
  }
  return text;
}

// The summary is plain text to every server; the body is read as markup
// even by servers that do not announce "body-markup" (dunst), so it goes
// escaped and shows as sent.
std::string escaped_body(const std::string& body) {
  gchar* escaped = g_markup_escape_text(body.c_str(), gssize(body.size()));
  std::string text = escaped;
  g_free(escaped);
  return text;
}

// A server ties the notification to the launcher entry by the hint, and
// shows the name and icon as its sender.
void name_sender(NotifyNotification* notification, const NotificationSpec& spec) {
  notify_notification_set_app_name(notification,
                                   (spec.app_name.empty() ? spec.app_id : spec.app_name).c_str());
  if (!spec.icon_name.empty()) {
    g_object_set(notification, "icon-name", spec.icon_name.c_str(), nullptr);
  }
  if (!spec.desktop_entry.empty()) {
    notify_notification_set_hint_string(notification, "desktop-entry", spec.desktop_entry.c_str());
  }
}

}  // namespace

Outcome GtkBackend::show_notification(const NotificationSpec& spec) {
  if (!notify_ready_) {
    if (!notify_init(spec.app_id.c_str())) {
      return std::unexpected(std::string("the notification service could not be reached"));
    }
    notify_ready_ = true;
  }
  const std::string title = without_nul(spec.title);
  const std::string body = escaped_body(without_nul(spec.body));
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  name_sender(notification, spec);
  if (spec.on_click) {
    notify_notification_add_action(notification, "default", "Open",
                                   NOTIFY_ACTION_CALLBACK(on_default_action),
                                   new Click(spec.on_click), free_click);
  }
  g_signal_connect(notification, "closed", G_CALLBACK(on_closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(notification, &error)) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_object_unref(notification);
    return std::unexpected("the notification could not be shown: " + text);
  }
  return {};
}

}  // namespace shell::gtk
