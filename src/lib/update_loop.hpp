// The background update loop.
#pragma once

#include "shell/core/app_handle.hpp"

namespace korvo {

// Starts the loop on the async runtime, detached.
void spawn_update_loop(const shell::AppHandle& app);

}  // namespace korvo
