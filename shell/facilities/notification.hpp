// The notification facility: toasts shown through the desktop's
// notification service, and the page's notification commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/facility.hpp"

namespace shell {

// The content of a toast document of the one shape the program builds:
// protocol activation with a launch URL and two text lines.
struct ToastContent {
  std::string launch;
  std::string title;
  std::string body;
  friend bool operator==(const ToastContent&, const ToastContent&) = default;
};

// Reads the document back, undoing the five XML entities. Anything else is
// refused.
std::expected<ToastContent, std::string> parse_toast_xml(std::string_view xml);

class NotificationFacility : public Facility {
 public:
  std::string_view name() const override { return "notification"; }
  bool handle_command(std::string_view command, Invoke& call) override;

  // Shows the toast's two lines under `app_id`; a click opens its launch URL
  // with xdg-open, so it comes back through the registered scheme.
  Outcome show_toast_xml(const AppHandle& app, const std::string& app_id, const std::string& xml);
};

}  // namespace shell
