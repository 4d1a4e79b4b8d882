// The first check of every local command, and the sentences they share.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace korvo {

inline constexpr std::string_view UNSUPPORTED_PLATFORM_MESSAGE =
    "Local execution requires macOS 13.5 or later, or Linux. Cloud execution is available on "
    "this device.";
inline constexpr std::string_view MAIN_WINDOW_ONLY_MESSAGE =
    "Local projects can only be managed from the main Korvo window";
inline constexpr std::string_view INVALID_WORKSPACE_MESSAGE = "Invalid workspace";
inline constexpr std::string_view NOT_CONNECTED_MESSAGE =
    "This project is not connected on this computer";

// 36 bytes in the layout of a UUID: "-" at 8, 13, 18 and 23, ASCII hex
// digits of either case elsewhere.
bool is_workspace_id(std::string_view text);

using CurrentUrl = std::function<std::expected<std::string, std::string>()>;

// The checks in their order: the base URL parses, the label is "main", the
// window reports its URL, that URL has the base URL's origin and is of the
// calling document's own origin (`document_origin`, as the engine serialises
// it: "null" for a sandboxed document), the workspace id is one.
std::expected<void, std::string> validate_local_request(std::string_view base_url,
                                                        std::string_view window_label,
                                                        const CurrentUrl& current_url,
                                                        std::string_view document_origin,
                                                        std::string_view workspace_id);
// The same with desktop_base_url() and the window's URL as the call arrived.
std::expected<void, std::string> validate_local_request(
    std::string_view window_label, const std::expected<std::string, std::string>& window_url,
    std::string_view document_origin, std::string_view workspace_id);

}  // namespace korvo
