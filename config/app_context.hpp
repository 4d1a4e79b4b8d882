// The configuration embedded in the program.
#pragma once

#include "shell/core/context.hpp"

namespace korvo {

// The embedded page assets, prepared by the start-up code.
shell::PageAssets embedded_page_assets();
// The complete context; runs on the context thread.
shell::AppContext build_app_context(shell::PageAssets assets);

}  // namespace korvo
