// What the tray's status line says about local execution, and the probe
// behind it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_handle.hpp"

namespace korvo {

inline constexpr std::chrono::seconds TRAY_REFRESH_INTERVAL{3};

inline constexpr std::string_view STATUS_ITEM_ID = "local-status";
inline constexpr std::string_view OPEN_ITEM_ID = "open-korvo";
inline constexpr std::string_view QUIT_ITEM_ID = "quit-korvo";

inline constexpr std::string_view STATUS_CHECKING = "Checking local execution\u2026";
inline constexpr std::string_view STATUS_UPDATING = "Updating local execution\u2026";
inline constexpr std::string_view STATUS_UNAVAILABLE = "Local status unavailable";
inline constexpr std::string_view QUIT_WITH_RUNS_TEXT = "Stop local runs and quit";

struct LocalStatus {
  std::size_t projects = 0;
  std::size_t active = 0;
  std::size_t connected = 0;
  bool available = false;
};

// The status line for a probe's result.
std::string status_text(const LocalStatus& status);
// "Korvo Staging · <status text>".
std::string tray_tooltip(std::string_view status_text);
// The quit item after a probe: the plain quit text unless local tasks run.
std::string quit_item_text(const LocalStatus& status);
std::string open_item_text();
std::string quit_text();

// Counts the connections, then prunes the background set under `setup` and
// `background`, in that order.
std::expected<LocalStatus, std::string> probe_local_status(const shell::AppHandle& app);
// The blocking-pool body of each refresh pass.
std::expected<LocalStatus, std::string> run_status_probe_task(const shell::AppHandle& app);

// Keeps an entry only while local execution is available and the entry is a
// listed connection directory that is neither pairing nor disconnected.
void retain_background(std::set<std::string>& background, bool available,
                       const std::vector<std::filesystem::path>& connections);

// Starts the endless refresh of the tray's status, tooltip and quit item.
void spawn_tray_refresh(const shell::AppHandle& app, shell::Tray tray);

}  // namespace korvo
