// The page-API scripts of the shell and its facilities, as shipped files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// core, deepLink, notification, opener, updater, windowState, in that order.
std::vector<std::string> page_api_scripts();

// The channel's end in its own script world: the only holder of the invoke
// key. Carries the placeholders "__KORVO_INVOKE_KEY__" and
// "__KORVO_MESSAGE_LIMIT__" (the largest message, in bytes).
std::string channel_script();

// The opener's link-click script.
std::string_view opener_link_script();

}  // namespace shell
