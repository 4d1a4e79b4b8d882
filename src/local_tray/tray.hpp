// The tray icon with its status refresh, and the guarded quit flow.
#pragma once

#include <string>

#include "shell/core/app_handle.hpp"
#include "shell/core/types.hpp"

namespace korvo {

inline constexpr const char* TRAY_ID = "korvo-local";

shell::Outcome build_tray(const shell::AppHandle& app);
void on_tray_menu_event(const shell::AppHandle& app, const std::string& item_id);
void request_quit(const shell::AppHandle& app, int exit_code);
void on_run_event(const shell::AppHandle& app, shell::RunEvent& event);

}  // namespace korvo
