/*
 * Produces the tray's status, tooltip and quit-item texts from a LocalStatus, and the probe that
 * fills one. The probe lists connections without holding a lock. It then takes `setup` and
 * `background` in that order and prunes the background set against the listing. Entries are
 * matched by path components.
 */
#include "src/local_tray/status.hpp"

#include <algorithm>

#include "src/lib/shared.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/state.hpp"
#include "src/local_tray/managed_state.hpp"

namespace korvo {

std::string status_text(const LocalStatus& status) {
  // Checks run in order of priority: unavailable wins over any count, then active tasks, then
  // connections, then projects. With active 1 the text is "1 local task active", and with 2 it is
  // "2 local tasks active".
  if (!status.available) return "Cloud execution";
  if (status.active > 0) {
    return std::to_string(status.active) + " local task" + (status.active == 1 ? "" : "s") +
           " active";
  }
  if (status.connected > 0) return "Local execution connected";
  if (status.projects > 0) return "Local execution";
  return "No local projects connected";
}

std::string tray_tooltip(std::string_view status_text) {
  return std::string(PRODUCT_NAME) + " \u00b7 " + std::string(status_text);
}

std::string open_item_text() { return "Open " + std::string(PRODUCT_NAME); }

std::string quit_text() { return "Quit " + std::string(PRODUCT_NAME); }

std::string quit_item_text(const LocalStatus& status) {
  return status.active > 0 ? std::string(QUIT_WITH_RUNS_TEXT) : quit_text();
}

namespace {

// Equal as paths: the same components, however many separators lie between
// them or follow the last one; letter case counts.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Empty components are skipped, so "a/b/" and "a/b" compare equal.
  const auto components = [](const std::filesystem::path& path) {
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
      if (!part.empty()) parts.push_back(part);
    }
    return parts;
  };
  return components(a) == components(b);
}

}  // namespace

void retain_background(std::set<std::string>& background, bool available,
                       const std::vector<std::filesystem::path>& connections) {
  // An empty set needs no lock work or comparisons.
  if (background.empty()) return;
  if (!available) {
    background.clear();
    return;
  }
  // An entry survives only if some listed directory has the same path and is not pairing or
  // disconnected.
  std::erase_if(background, [&](const std::string& entry) {
    const std::filesystem::path wanted(entry);
    const bool keep = std::any_of(connections.begin(), connections.end(), [&](const auto& dir) {
      return same_path(dir, wanted) && !is_pairing_or_disconnected(dir);
    });
    return !keep;
  });
}

std::expected<LocalStatus, std::string> probe_local_status(const shell::AppHandle& app) {
  // Listed before any lock: the listing touches the disk and must not hold
  // up setup work.
  auto connections = list_connections(app);
  if (!connections) return std::unexpected(connections.error());
  // Built with active and connected at 0 and available false, so status_text of this result reads
  // "Cloud execution".
  const LocalStatus status{
      .projects = connections->size(), .active = 0, .connected = 0, .available = false};

  auto& runner = managed_state<LocalRunnerState>(app);
  // Taking setup first waits out a running setup body before the background set is touched.
  auto setup = runner.setup->lock();
  if (!setup) return std::unexpected(setup.error());
  auto background = runner.shared->background.lock();
  if (!background) return std::unexpected(background.error());
  // With available false, as built above, this call empties a non-empty background set.
  retain_background(**background, status.available, *connections);
  return status;
}

std::expected<LocalStatus, std::string> run_status_probe_task(const shell::AppHandle& app) {
  return probe_local_status(app);
}

}  // namespace korvo
