// The toast document, its application id, and showing it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/core/app_handle.hpp"

namespace korvo {

inline constexpr std::string_view TOAST_XML_TEMPLATE =
    R"(<toast activationType="protocol" launch="{}"><visual><binding template="ToastGeneric">)"
    R"(<text>{}</text><text>{}</text></binding></visual></toast>)";

// Development builds have no registered application id of their own, so
// their toasts go out under the id of Windows PowerShell.
inline constexpr std::string_view POWERSHELL_APP_ID =
    R"({1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\WindowsPowerShell\v1.0\powershell.exe)";

// "&", "<", ">", '"' and "'" as entities, "&" first.
std::string escape_xml(std::string_view text);

// The template filled with the escaped launch URL, title and body.
std::string toast_xml(std::string_view launch_url, std::string_view title, std::string_view body);

// POWERSHELL_APP_ID when the executable's directory ends with target/debug
// or target/release (either separator, exact case), else `bundle_identifier`.
std::string toast_app_id(std::string_view executable_path, std::string_view bundle_identifier);

// "<message> (0x8000FFFF)", or the bare code when the system gave no message.
std::string hresult_text(std::string_view message, std::uint32_t hresult);

// Builds the toast and hands it to the notification facility. Blocking.
shell::Outcome show_toast(const shell::AppHandle& app, const std::string& title,
                          const std::string& body, const std::optional<std::string>& task_path);

}  // namespace korvo
