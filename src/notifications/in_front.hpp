// Whether the user is already looking at a task in a focused shell window.
#pragma once

#include "shell/core/app_handle.hpp"
#include "url/url.hpp"

namespace korvo {

// Queries every window through the main thread: never call it there.
bool is_task_in_front(const shell::AppHandle& app, const url::Url& task_url);

}  // namespace korvo
