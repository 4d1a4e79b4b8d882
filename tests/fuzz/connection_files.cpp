// Any bytes as a connection directory's connection.json and pairing.json.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "src/local_runner/connection_dir.hpp"

namespace fs = std::filesystem;

namespace {

// One temporary directory is made on first use and reused by every input; mkdtemp rewrites the
// XXXXXX in place, which is why the string's own buffer is passed to it.
const fs::path& connection_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "korvo-fuzz-connection-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void write_file(const fs::path& file, const std::uint8_t* data, std::size_t size) {
  // Truncating drops any tail left by a longer earlier input; a failed write aborts, since the
  // checks would otherwise read stale files.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = connection_dir();
  // The same bytes go into connection.json, which is checked both without and with an environment
  // id.
  write_file(dir / "connection.json", data, size);
  (void)korvo::matches_connection(dir, "01234567-89ab-cdef-0123-456789abcdef", std::nullopt);
  (void)korvo::matches_connection(dir, "01234567-89ab-cdef-0123-456789abcdef",
                                  std::string("env-1"));
  // pairing.json gets the same bytes and is checked at a fixed nonzero time and at zero.
  write_file(dir / "pairing.json", data, size);
  (void)korvo::is_pairing_or_disconnected(dir, 1700000000000);
  (void)korvo::is_pairing_or_disconnected(dir, 0);
  return 0;
}
