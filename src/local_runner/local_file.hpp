// Bounded reads of the small files of a connection directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace korvo {

// Connection files hold a few project entries; anything this large is not
// one, and reading it whole would only cost memory.
inline constexpr std::size_t MAX_LOCAL_FILE_BYTES = 4 * 1024 * 1024;

// The whole content of a regular file of at most `limit` bytes. Errors: the
// system's error text, "Not a regular file", or "File is larger than 4 MiB"
// (naming `limit`).
std::expected<std::string, std::string> read_local_file(const std::filesystem::path& file,
                                                        std::size_t limit = MAX_LOCAL_FILE_BYTES);

// read_local_file, then parse_json.
std::expected<nlohmann::json, std::string> read_json_file(const std::filesystem::path& file);

}  // namespace korvo
