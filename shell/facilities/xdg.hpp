// Per-user directories of the XDG base directory layout, and whole-file
// replacement that never leaves a half-written file behind.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell::xdg {

// `$XDG_CONFIG_HOME`, else `$HOME/.config`. Relative values are ignored, as
// the layout demands.
std::expected<std::filesystem::path, std::string> config_home();
// `$XDG_DATA_HOME`, else `$HOME/.local/share`.
std::expected<std::filesystem::path, std::string> data_home();
// `$XDG_RUNTIME_DIR` when it is set to an absolute path.
std::optional<std::filesystem::path> runtime_dir();

// Writes `content` to a temporary file beside `path`, flushes it to disk
// unless `flush` is false and renames it over `path`, creating missing parent
// directories.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, bool flush = true);

// The files the shell keeps are small; anything larger is not one of ours.
inline constexpr std::size_t MAX_KEPT_FILE_BYTES = std::size_t{1} << 20;

// The whole file, read as read_regular_file does; nothing when it does not
// exist. A FIFO, device, socket or directory in its place is an error.
std::expected<std::optional<std::string>, std::string> read_file(
    const std::filesystem::path& path, std::size_t limit = MAX_KEPT_FILE_BYTES);

}  // namespace shell::xdg
