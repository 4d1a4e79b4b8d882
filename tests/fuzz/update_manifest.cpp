// Any text as the update manifest, and the update it offers this platform.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/facilities/updater/updater_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = shell::parse_update_manifest(text);
  if (!manifest) return 0;
  for (std::string_view platform : {"linux-x86_64", "windows-x86_64", ""})
    (void)shell::update_for_platform(*manifest, platform);
  return 0;
}
