// The page-API scripts of the shell and its facilities, as shipped files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell {

// core, deepLink, notification, opener, updater, windowState, in that order.
// The core script carries the placeholder "__KORVO_INVOKE_KEY__" for the
// per-run invoke key.
std::vector<std::string> page_api_scripts();

// The opener's link-click script.
std::string_view opener_link_script();

}  // namespace shell
