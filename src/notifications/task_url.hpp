// Task paths of the web app, the task URL they name, and a toast's launch URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace korvo {

inline constexpr std::string_view NOTIFICATION_SCHEME = "korvo-staging";
inline constexpr std::string_view NOTIFICATION_HOST = "notification";

// "/<id>/home" or "/<id>/tasks/<id>", an id being [A-Za-z0-9_-]+.
bool is_valid_task_path(std::string_view path);

// The task path resolved against the base URL.
std::expected<url::Url, std::string> notification_task_url(std::string_view base,
                                                           std::string_view task_path);

// "korvo-staging://notification", with "?path=" and the encoded task path.
std::string notification_launch_url(const std::optional<std::string>& task_path);

}  // namespace korvo
