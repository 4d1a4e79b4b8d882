// Minisign public keys and signatures (Ed25519, plain or over BLAKE2b-512).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file.
  bool prehashed = true;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The tool caps the untrusted comment at 1 KiB and the trusted one at 8 KiB;
// anything longer is no file it wrote.
inline constexpr std::size_t MAX_SIGNATURE_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_PUBLIC_KEY_BYTES = 2 * 1024;

// Standard Base64 with padding; nothing else may appear in `text`.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// The key as minisign writes its .pub file: an "untrusted comment:" line and
// the Base64 key line. A bare key line is taken too.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The four lines of a .minisig file.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature of `message` and the trusted comment's
// global signature.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> message);

// The key id as minisign prints it: upper-case hexadecimal of the
// little-endian number.
std::string key_id_text(const KeyId& id);

}  // namespace shell::minisign
