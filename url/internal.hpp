// Helpers shared by the parser's translation units; not part of the public API.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace url {
struct Url;
}

namespace url::detail {

// Each byte of a percent-encode set is a bit in this table.
enum EncodeSet : std::uint8_t {
  kC0Control = 1 << 0,
  kFragment = 1 << 1,
  kQuery = 1 << 2,
  kSpecialQuery = 1 << 3,
  kPath = 1 << 4,
  kUserinfo = 1 << 5,
  kComponent = 1 << 6,
  kForm = 1 << 7,
};

constexpr std::array<std::uint8_t, 256> make_encode_sets() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t sets) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= sets;
  };
  // The sets nest: each one below also holds what the ones before it add.
  constexpr std::uint8_t fromC0 =
      kC0Control | kFragment | kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kForm;
  constexpr std::uint8_t fromQuery =
      kQuery | kSpecialQuery | kPath | kUserinfo | kComponent | kForm;
  constexpr std::uint8_t fromPath = kPath | kUserinfo | kComponent | kForm;
  constexpr std::uint8_t fromUserinfo = kUserinfo | kComponent | kForm;
  constexpr std::uint8_t fromComponent = kComponent | kForm;
  for (int c = 0; c < 0x20; ++c) t[c] |= fromC0;
  for (int c = 0x7F; c < 0x100; ++c) t[c] |= fromC0;
  add(" \"<>`", kFragment);
  add(" \"#<>", fromQuery);
  add("'", kSpecialQuery);
  add("?^`{}", fromPath);
  add("/:;=@[\\]|", fromUserinfo);
  add("$%&+,", fromComponent);
  add("!'()~", kForm);
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeSets = make_encode_sets();

constexpr bool in_encode_set(unsigned char c, EncodeSet set) { return (kEncodeSets[c] & set) != 0; }

// Appends `c`, percent-encoded when it belongs to `set`. Bytes of multi-byte
// UTF-8 sequences are all >= 0x80 and so always encoded byte by byte.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char encoded[3] = {'%', kHex[c >> 4], kHex[c & 0xF]};
  out.append(encoded, 3);
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set);

std::string percent_decode(std::string_view text);

bool utf8_is_valid(std::string_view text);

// Decodes as UTF-8, replacing every maximal invalid subpart with U+FFFD, and
// encodes the result as UTF-8 again.
std::string utf8_sanitize(std::string_view text);

constexpr bool is_ascii_alpha(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_hex(char c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
}
constexpr int hex_value(char c) { return is_ascii_digit(c) ? c - '0' : ((c | 0x20) - 'a' + 10); }

// Trims C0 controls and spaces, drops tabs and newlines and repairs invalid
// UTF-8. Returns `in` itself, or a view of `storage` when something changed.
std::string_view clean_input(std::string_view in, std::string& storage);

// "C:" or "C|"; a normalised one only with ':'.
bool is_windows_drive_letter(std::string_view s, bool normalized = false);
// A drive letter followed by the end or one of "/\\?#".
bool starts_with_windows_drive_letter(std::string_view s);
bool is_single_dot(std::string_view s);
bool is_double_dot(std::string_view s);
// Drops the last segment, but never a file URL's drive letter.
void shorten_path(Url& u);

// UTS #46 ToASCII as URL parsing runs it (nontransitional, bidi and joiner
// checks, no hyphen, STD3 or DNS length rules); nullopt where it records an
// error. Invalid UTF-8 in `domain` counts as U+FFFD.
std::optional<std::string> unicode_to_ascii(std::string_view domain);

// The parser without its shortcut for plain addresses, to hold the two
// against each other.
std::expected<Url, std::string> parse_by_state_machine(std::string_view input, const Url* base);

// Host parsing. The result is the host's serialisation.
std::expected<std::string, std::string> parse_host(std::string_view input, bool not_special);

inline constexpr std::string_view kEmptyHost = "empty host";
inline constexpr std::string_view kInvalidIdn = "invalid international domain name";
inline constexpr std::string_view kInvalidPort = "invalid port number";
inline constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
inline constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
inline constexpr std::string_view kInvalidDomainChar = "invalid domain character";
inline constexpr std::string_view kNoBase = "relative URL without a base";
inline constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";

}  // namespace url::detail
