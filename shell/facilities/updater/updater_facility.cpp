/*
 * Builds an Updater from this facility's entry in the plugin settings (an absent entry reaches
 * parse_updater_settings as nullptr), the package version and the options; only bad settings make
 * it fail.
 */
#include "shell/facilities/updater/updater.hpp"

namespace shell {

std::expected<Updater, std::string> UpdaterFacility::make_updater(const AppHandle& app) const {
  const auto& plugins = app.context().settings.plugin_settings;
  const auto entry = plugins.find(std::string(name()));
  auto settings = parse_updater_settings(entry == plugins.end() ? nullptr : &entry->second);
  if (!settings) return std::unexpected(settings.error());

  std::expected<std::filesystem::path, std::string> executable = app.executable_path();
  if (!executable) {
    // A missing executable path does not fail creation; it is carried into the Updater as an
    // error.
    executable = std::unexpected("cannot find the running executable: " + executable.error());
  }
  return Updater(std::move(*settings), app.context().package.version, options_,
                 std::move(executable));
}

}  // namespace shell
