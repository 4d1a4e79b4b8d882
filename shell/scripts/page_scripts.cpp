/*
 * Copies the generated page scripts into owned strings (six page-API scripts in a fixed order,
 * plus the channel script) and hands out the link-click script as a view.
 */
#include "shell/scripts/page_scripts.hpp"

#include "generated/page_script_files.hpp"

namespace shell {

std::vector<std::string> page_api_scripts() {
  return {
      std::string(scripts::core()),         std::string(scripts::deep_link()),
      std::string(scripts::notification()), std::string(scripts::opener()),
      std::string(scripts::updater()),      std::string(scripts::window_state()),
  };
}

std::string channel_script() { return std::string(scripts::channel()); }

std::string_view opener_link_script() { return scripts::link_click(); }

}  // namespace shell
