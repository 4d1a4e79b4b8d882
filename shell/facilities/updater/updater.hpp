// The updater facility: checks the update manifest, downloads the offered
// archive, verifies its minisign signature and installs the build it holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/facility.hpp"
#include "shell/facilities/updater/minisign.hpp"
#include "shell/facilities/updater/updater_manifest.hpp"

namespace shell {

// For tests only; the shipped configuration never sets them.
struct UpdaterOptions {
  // An authority trusted in addition to the system store.
  std::optional<std::filesystem::path> extra_ca_file;
  // The manifest's platform key instead of this build's.
  std::optional<std::string> platform;
  // The install directory to update instead of the running executable's.
  std::optional<std::filesystem::path> install_root;
  // Shorter limits than the shipped ones.
  std::optional<std::chrono::milliseconds> manifest_deadline;
  std::optional<std::chrono::milliseconds> download_deadline;
  std::optional<std::chrono::seconds> low_speed_window;
};
// The plugin entry "updater": {"endpoints": [...], "pubkey": "...",
// "windows": {"installMode": "..."}}.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  minisign::PublicKey public_key;
  std::string install_mode = "passive";
};

std::expected<UpdaterSettings, std::string> parse_updater_settings(const nlohmann::json* entry);

// This build's key in the manifest's "platforms", e.g. "linux-x86_64".
std::string_view current_platform();

inline constexpr std::size_t MAX_UPDATE_BYTES = 512 * 1024 * 1024;
// Whole transfers, besides the low-speed limit that ends a stalled one.
inline constexpr std::chrono::milliseconds MANIFEST_DEADLINE{60'000};
inline constexpr std::chrono::milliseconds DOWNLOAD_DEADLINE{30 * 60'000};

// Each received chunk's length, with the announced total when known.
using ChunkCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;
using FinishCallback = std::function<void()>;

class Updater {
 public:
  // `executable` is the running one, whose install is updated.
  Updater(UpdaterSettings settings, SemVer current, UpdaterOptions options,
          std::expected<std::filesystem::path, std::string> executable);

  // Blocking. An update when the manifest's version is greater than the
  // running one; the endpoints are tried in order until one answers.
  std::expected<std::optional<Update>, std::string> check() const;

  // Blocking. The archive streams into an unnamed file in the install's
  // directory; nothing of it is used before the signature holds.
  std::expected<void, std::string> download_and_install(const Update& update,
                                                        const ChunkCallback& on_chunk,
                                                        const FinishCallback& on_finish) const;

 private:
  UpdaterSettings settings_;
  SemVer current_;
  UpdaterOptions options_;
  std::expected<std::filesystem::path, std::string> executable_;
};

class UpdaterFacility : public Facility {
 public:
  UpdaterFacility() = default;
  explicit UpdaterFacility(UpdaterOptions test_options) : options_(std::move(test_options)) {}

  std::string_view name() const override { return "updater"; }

  // Reads the plugin entry afresh each time, so every pass sees the settings
  // as configured; fails with the reason no updater can be made.
  std::expected<Updater, std::string> make_updater(const AppHandle& app) const;

 private:
  UpdaterOptions options_;
};

}  // namespace shell
