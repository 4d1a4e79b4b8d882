// A clicked toast: the main window goes to the toast's task.
#pragma once

#include <string_view>

#include "shell/core/app_handle.hpp"
#include "url/url.hpp"

namespace korvo {

// Builds the task URL from the base URL in force now; an invalid path or
// base drops the click without a word.
void open_notification_task(const shell::AppHandle& app, std::string_view task_path);

// On the main thread: navigates window "main" to the task and shows it.
void open_task_on_main_thread(const shell::AppHandle& app, const url::Url& task_url);

}  // namespace korvo
