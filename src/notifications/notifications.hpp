// Toasts, task paths and URLs, and the click-through to a task.
#pragma once

#include "shell/core/app_handle.hpp"
#include "url/url.hpp"

namespace korvo {

// True when `link` is a notification URL and has been dealt with.
bool handle_notification_url(const shell::AppHandle& app, const url::Url& link);

}  // namespace korvo
