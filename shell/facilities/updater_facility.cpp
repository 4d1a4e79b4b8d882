/*
 * Builds an Updater from the plugin settings stored under this facility's name and the package
 * version. The install target is the configured one, otherwise the running executable. A target
 * that cannot be found goes into the Updater as an error value and does not stop make_updater.
 */
#include "shell/facilities/updater.hpp"

namespace shell {

std::expected<Updater, std::string> UpdaterFacility::make_updater(const AppHandle& app) const {
  const auto& plugins = app.context().settings.plugin_settings;
  const auto entry = plugins.find(std::string(name()));
  // No settings entry is passed on as a null pointer, and parse_updater_settings decides what that
  // means.
  auto settings = parse_updater_settings(entry == plugins.end() ? nullptr : &entry->second);
  if (!settings) return std::unexpected(settings.error());

  std::expected<std::filesystem::path, std::string> target =
      std::unexpected(std::string("no install target"));
  if (options_.install_target) {
    target = *options_.install_target;
  } else if (auto executable = app.executable_path()) {
    target = *executable;
  } else {
    target = std::unexpected("cannot find the running executable: " + executable.error());
  }
  return Updater(std::move(*settings), app.context().package.version, options_, std::move(target));
}

}  // namespace shell
