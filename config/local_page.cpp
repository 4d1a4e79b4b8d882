/*
 * Serves a local-origin path by handing it to the shell's asset decompressor and passing its
 * result through.
 */
#include "config/local_page.hpp"

#include "shell/core/assets.hpp"

namespace korvo {

std::expected<std::string, std::string> serve_local_page(const shell::PageAssets& assets,
                                                         std::string_view path) {
  return shell::decompress_asset(assets, path);
}

}  // namespace korvo
