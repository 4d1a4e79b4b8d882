/*
 * Reads minisign public keys and .minisig files and checks a message against them with libsodium.
 * Parsing splits the text into lines, decodes each Base64 line strictly, and takes the algorithm
 * tag, key id and key or signature from fixed offsets in the decoded record. verify compares key
 * ids first, then checks the Ed25519 signature over the message or its BLAKE2b-512 hash, and last
 * the global signature over the signature and trusted comment. The first call that needs libsodium
 * initialises it.
 */
#include "shell/facilities/updater/minisign.hpp"

#include <algorithm>
#include <optional>

#include <sodium.h>

namespace shell::minisign {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";

bool ensure_sodium() {
  // The function-local static runs sodium_init once; a failed start is remembered, so every later
  // call fails too.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their "\n" or "\r\n"; a final line feed ends the last line
// rather than starting an empty one. Stops after `max_lines + 1`, which is
// enough to tell that there are too many.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  // The size test admits at most max_lines + 1 lines: "a", line feed, "b", line feed with
  // max_lines 2 yields "a" and "b" and stops on the emptied text, while a blank line in the middle
  // still counts.
  while (!text.empty() && lines.size() <= max_lines) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Drops one carriage return so CRLF text splits like LF text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // The substring already took the rest; without this break npos + 1 wraps to 0 and the text
    // would never shrink.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_fixed(std::string_view text) {
  // Any decoded length other than N is refused; 64 bytes take 88 Base64 characters.
  auto bytes = decode_base64(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  if (!ensure_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
  // The decoder takes bytes above 0x7F as digits; only the alphabet may pass.
  const bool alphabet_only = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
  });
  // Room for the most the text can decode to, plus slack: 88 characters give 66 + 3 = 69 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  // Only lengths that are multiples of 4 reach the decoder, so padding is required; libsodium
  // returns 0 on success and sets length to the decoded count.
  if (!alphabet_only || text.size() % 4 != 0 ||
      sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(std::string("not valid Base64"));
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (text.size() > MAX_PUBLIC_KEY_BYTES) {
    return std::unexpected("not a minisign public key (longer than " +
                           std::to_string(MAX_PUBLIC_KEY_BYTES) + " bytes)");
  }
  // Asking for 2 lines gathers at most 3, so any third line makes the size 3 and the text is
  // refused.
  const auto lines = split_lines(text, 2);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED_PREFIX)) {
    key_line = lines[1];
  } else {
    return std::unexpected(std::string(
        "not a minisign public key (expected an \"untrusted comment:\" line and a key line)"));
  }
  const auto record = decode_base64(key_line);
  if (!record)
    return std::unexpected(
        std::string("not a minisign public key (its key line is not valid Base64)"));
  // The 42-byte record is the tag "Ed", the 8-byte key id at offset 2 and the 32-byte Ed25519 key
  // at offset 10.
  if (record->size() != 42 || (*record)[0] != 'E' || (*record)[1] != 'd') {
    return std::unexpected(std::string("not an Ed25519 minisign public key"));
  }
  PublicKey key;
  std::copy_n(record->begin() + 2, 8, key.key_id.begin());
  std::copy_n(record->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
  if (text.size() > MAX_SIGNATURE_BYTES) {
    return std::unexpected("not a minisign signature (longer than " +
                           std::to_string(MAX_SIGNATURE_BYTES) + " bytes)");
  }
  // At most 5 lines are gathered, so any fifth line, even a blank one, refuses the text; one
  // trailing line feed does not.
  const auto lines = split_lines(text, 4);
  if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
      !lines[2].starts_with(TRUSTED_PREFIX)) {
    return std::unexpected(std::string(
        "not a minisign signature (expected an untrusted comment, the signature, a trusted "
        "comment and its signature)"));
  }
  // 74 bytes: the 2-byte algorithm tag, the 8-byte key id at offset 2 and the 64-byte signature at
  // offset 10.
  const auto record = decode_base64(lines[1]);
  if (!record || record->size() != 74) {
    return std::unexpected(
        std::string("not a minisign signature (its signature line is malformed)"));
  }
  Signature sig;
  const std::string_view algorithm(reinterpret_cast<const char*>(record->data()), 2);
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm == "Ed") {
    sig.prehashed = false;
  } else {
    return std::unexpected(
        std::string("not a supported minisign signature (its algorithm is neither Ed nor ED)"));
  }
  std::copy_n(record->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(record->begin() + 10, 64, sig.signature.begin());
  // Keeps only the text after the prefix and its single space.
  sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  const auto global = decode_fixed<64>(lines[3]);
  if (!global)
    return std::unexpected(
        std::string("not a minisign signature (its trusted comment's signature is malformed)"));
  sig.global_signature = *global;
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::span<const std::uint8_t> message) {
  if (!ensure_sodium()) return std::unexpected(std::string("libsodium could not be initialised"));
  // Compared before any cryptography, so a foreign key is reported even when the message is empty.
  if (sig.key_id != key.key_id) {
    return std::unexpected("signature key id does not match: the file is signed by key " +
                           key_id_text(sig.key_id) + ", the configured key is " +
                           key_id_text(key.key_id));
  }
  int checked = -1;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX is 64, so this is unkeyed BLAKE2b-512.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    checked =
        crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    checked = crypto_sign_verify_detached(sig.signature.data(), message.data(), message.size(),
                                          key.key.data());
  }
  if (checked != 0) return std::unexpected(std::string("signature does not verify"));

  // The trusted comment is bound to this very signature, so neither can be
  // swapped for another release's.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  // The global message is the 64 signature bytes followed by the comment bytes; a 20-byte comment
  // makes an 84-byte message.
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global.data(), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not verify"));
  }
  return {};
}

std::string key_id_text(const KeyId& id) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  // Walking from the last byte prints it first: bytes 0x0A then seven zeros give 000000000000000A,
  // trimmed to A.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    text.push_back(DIGITS[*it >> 4]);
    text.push_back(DIGITS[*it & 0x0F]);
  }
  // Written as the tool writes it: without leading zeros.
  auto first = text.find_first_not_of('0');
  // An all-zero id trims to nothing, so it prints as 0.
  return first == std::string::npos ? "0" : text.substr(first);
}

}  // namespace shell::minisign
