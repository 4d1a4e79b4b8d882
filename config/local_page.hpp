// The fallback page that the shell serves on its local origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/context.hpp"

namespace korvo {

namespace deployment {
// The fallback page of this deployment's origin, Brotli-compressed when the
// program was built. Defined beside the other deployment values.
std::string_view fallback_page_brotli();
}  // namespace deployment

// The page for a path of the local origin: "/", "/index.html" and every
// other path give the fallback page.
std::expected<std::string, std::string> serve_local_page(const shell::PageAssets& assets,
                                                         std::string_view path);

}  // namespace korvo
