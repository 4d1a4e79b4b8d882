// Serving the embedded page assets on the shell's local origin.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/core/context.hpp"

namespace shell {

// The decompressed file for a path of the local origin: "/" is
// "/index.html", and a path that names no asset falls back to it.
std::expected<std::string, std::string> decompress_asset(const PageAssets& assets,
                                                         std::string_view path);

}  // namespace shell
