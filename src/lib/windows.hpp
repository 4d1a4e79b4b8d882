// Parameters of the main and child windows, and their page script.
#pragma once

#include <string>
#include <string_view>

#include "shell/core/types.hpp"

namespace korvo {

inline constexpr std::string_view DESKTOP_USER_AGENT =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15 KorvoDesktop/0.1.2";

std::string_view window_open_script();
shell::WindowParams main_window_params(std::string url);
shell::WindowParams child_window_params(std::string label, std::string url);
// "child-" and the SipHash-1-3 of the path's bytes and one 0xFF byte.
std::string child_label(std::string_view path);

}  // namespace korvo
