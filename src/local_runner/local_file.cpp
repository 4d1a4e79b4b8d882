/*
 * Reads a connection file whole through the shell's regular-file reader, capped at a byte limit;
 * read_json_file adds parsing on top and passes a read error on unchanged, before any parse is
 * tried.
 */
#include "src/local_runner/local_file.hpp"

#include "shell/facilities/posix_io.hpp"
#include "src/lib/shared.hpp"

namespace korvo {

std::expected<std::string, std::string> read_local_file(const std::filesystem::path& file,
                                                        std::size_t limit) {
  return shell::read_regular_file(file, limit);
}

std::expected<nlohmann::json, std::string> read_json_file(const std::filesystem::path& file) {
  auto content = read_local_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  return parse_json(*content);
}

}  // namespace korvo
