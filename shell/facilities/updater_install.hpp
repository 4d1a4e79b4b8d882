// Replacing the running executable by a verified update.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace shell {

// Writes `contents` to a temporary file beside `target`, flushes it to disk,
// gives it the target's permission bits and renames it over the target. On
// any failure the temporary file is removed and the target is left whole.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> contents);

}  // namespace shell
