// Any text as a minisign public key, a signature file and Base64; a
// signature that parses is checked against a fixed key over "update" (the
// corpus holds a good signature by that key).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "shell/facilities/updater/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)shell::minisign::decode_base64(text);
  if (auto key = shell::minisign::parse_public_key(text)) {
    (void)shell::minisign::key_id_text(key->key_id);
  }
  auto signature = shell::minisign::parse_signature(text);
  if (!signature) return 0;
  static const auto key =
      shell::minisign::parse_public_key("RWQS1E5C5dHYhw2isnA4oDmmDfyAQbdpGh6vIptB5ENG0swoSUTzFUs9");
  if (!key) std::abort();
  const std::uint8_t message[] = {'u', 'p', 'd', 'a', 't', 'e'};
  (void)shell::minisign::verify(*key, *signature, std::span<const std::uint8_t>(message));
  return 0;
}
