// Handing a target to the system's opener: one process per request, waited
// for and judged by how it ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_handle.hpp"
#include "shell/core/types.hpp"

namespace korvo {

// Goes to the same opener as every other target: a desktop with no handler
// for the scheme answers with the opener's exit code.
inline constexpr std::string_view NOTIFICATION_SETTINGS_ADDRESS = "ms-settings:notifications";

// Runs the opener with `target` and waits for it; any thread but the main one.
shell::Outcome open_with_system_opener(const shell::AppHandle& app, const std::string& target);

// The argument list of the Linux opener.
std::vector<std::string> system_opener_argv(const std::string& target);

// The Windows opener's command line: rundll32.exe with the URL protocol
// handler of url.dll and the target, each quoted by the usual rules.
std::string windows_command_line(std::string_view target);
// One argument quoted so that the C runtime's parser gives it back unchanged.
std::string quote_windows_argument(std::string_view argument);

// "exit code: 1", "exit code: 0xc0000005", "signal: 9 (SIGKILL)".
std::string exit_status_text(const shell::ProcessExit& exit);

}  // namespace korvo
