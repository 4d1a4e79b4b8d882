// Host parsing: domains (through UTS #46), IPv4, IPv6 and opaque hosts.
#include <array>
#include <optional>

#include "url/internal.hpp"

namespace url::detail {
namespace {

using HostResult = std::expected<std::string, std::string>;

HostResult fail(std::string_view why) { return std::unexpected(std::string(why)); }

// Bit flags per byte. classify ORs them, so one pass tells which kinds of byte a domain contains.
enum : std::uint8_t {
  kForbiddenHost = 1,
  kForbiddenDomain = 2,
  kUpper = 4,
  kNonAscii = 8,
  kPercent = 16,
  kHyphen = 32,
};

// What one pass over a domain needs to know about each byte.
constexpr auto kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  // The length is given because the list begins with a NUL, which would otherwise end the
  // string_view at once. These bytes are forbidden in both opaque hosts and domains.
  for (unsigned char c : std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17))
    t[c] = kForbiddenHost | kForbiddenDomain;
  // Every C0 control is forbidden in domains; those also forbidden in hosts were set above.
  for (int c = 0; c < 0x20; ++c) t[c] |= kForbiddenDomain;
  // '%' is forbidden in a domain after decoding. The kPercent bit tells parse_domain that it has
  // to decode first.
  t['%'] = kForbiddenDomain | kPercent;
  t[0x7F] = kForbiddenDomain;
  // Plain assignment loses no earlier flag, since upper-case letters, bytes from 0x80 and '-' are
  // in none of the sets above.
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kUpper;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kNonAscii;
  t['-'] = kHyphen;
  return t;
}();

// Returns the union of the flags of every byte, so an empty string yields 0.
std::uint8_t classify(std::string_view s) {
  std::uint8_t seen = 0;
  for (char c : s) seen |= kByteClass[static_cast<unsigned char>(c)];
  return seen;
}

bool is_forbidden_host(unsigned char c) { return kByteClass[c] & kForbiddenHost; }

// --- IPv4 ---------------------------------------------------------------

// Saturates well above 2^32 so that oversized parts still compare as too big.
constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;

// Chooses the radix from the prefix. "0x" or "0X" means hex, any other leading 0 on a part of two
// or more characters means octal, and anything else is decimal. So "0x7f" gives 127, "010" gives
// 8, "08" fails on the 8, and a bare "0x" gives 0. Empty input fails, and so does any digit
// outside the radix.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    // Saturation keeps long digit strings from wrapping. Each limit parse_ipv4 checks is at most
    // 2^32, which 2^40 still exceeds.
    if (value > kSaturated) value = kSaturated;
  }
  return value;
}

bool ends_in_a_number(std::string_view s) {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the whole input was "."
  }
  // With no dot, rfind gives npos and npos + 1 wraps to 0, so the whole string is the label.
  std::string_view last = s.substr(s.rfind('.') + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_ascii_digit(c);
  if (digits) return true;
  return parse_ipv4_number(last).has_value();
}

HostResult parse_ipv4(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    // A plain loop: these parts are too short for find() to pay.
    std::size_t dot = 0;
    while (dot < s.size() && s[dot] != '.') ++dot;
    if (dot == s.size()) dot = std::string_view::npos;
    // A fifth part fails before it is parsed.
    if (count == 4) return fail(kInvalidIpv4);
    auto n = parse_ipv4_number(s.substr(0, dot));
    if (!n) return fail(kInvalidIpv4);
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i)
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  std::uint64_t last = numbers[count - 1];
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return fail(kInvalidIpv4);
  std::uint64_t address = last;
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));

  char text[16];
  std::size_t n = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto part = static_cast<unsigned>((address >> shift) & 0xFF);
    if (part >= 100) text[n++] = static_cast<char>('0' + part / 100);
    if (part >= 10) text[n++] = static_cast<char>('0' + part / 10 % 10);
    text[n++] = static_cast<char>('0' + part % 10);
    if (shift) text[n++] = '.';
  }
  return std::string(text, n);
}

// --- IPv6 ---------------------------------------------------------------

// Compresses the first longest run of two or more zero pieces.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Only a strictly longer run replaces the best, so ties keep the earliest run. best_len starting
  // at 1 means a single zero piece is never compressed. For 0,0,0,0,0,ffff,102,304 the run of 5 at
  // index 0 is chosen, giving "[::ffff:102:304]".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  out.reserve(41);
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // At the start of the run "::" is written, elsewhere only ":" because the previous piece
    // already ended with one. The zero pieces of the run are then skipped.
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    unsigned v = address[i];
    bool started = false;
    // Hex digits are written without leading zeros; the last nibble is always written, so a zero
    // piece shows as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (v >> shift) & 0xF;
      if (nibble || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Reads up to eight 16-bit pieces. compress records the piece index just after a "::". At the end,
// the pieces read after that point are moved to the end of the array, leaving zeros between. For
// "::1", compress is 1, the 1 lands in piece 1 and is swapped into piece 7.
HostResult parse_ipv6(std::string_view s) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char { return i < s.size() ? s[i] : '\0'; };
  auto eof = [&] { return p >= s.size(); };

  // A leading colon is only allowed as part of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (!eof()) {
    // Anything left after eight pieces fails.
    if (piece == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress != -1) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece takes at most four hex digits. A fifth digit then fails below because it is neither
    // '.', ':' nor the end.
    while (length < 4 && !eof() && is_ascii_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      p -= length;
      if (piece > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (!eof()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kInvalidIpv6);
          }
        }
        if (!is_ascii_digit(at(p))) return fail(kInvalidIpv6);
        while (is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that started with 0 may have no further digits.
            return fail(kInvalidIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single trailing colon fails.
      if (eof()) return fail(kInvalidIpv6);
    } else if (!eof()) {
      return fail(kInvalidIpv6);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after the compression point to the end of the array, last first, so
    // their order is kept.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }

  return serialize_ipv6(address);
}

// --- Domains ------------------------------------------------------------

// An ASCII domain maps to itself in lower case, and it is also the answer when
// UTS #46 rejects it. Only a label that UTS #46 decodes could say otherwise,
// so those take the long way.
bool has_ace_label(std::string_view domain) {
  // Checks the start of each label for "xn--", ignoring the case of the letters: OR-ing 0x20
  // lowercases 'X' and 'N'.
  for (std::size_t start = 0; start < domain.size();) {
    std::string_view rest = domain.substr(start);
    if (rest.size() >= 4 && (rest[0] | 0x20) == 'x' && (rest[1] | 0x20) == 'n' && rest[2] == '-' &&
        rest[3] == '-')
      return true;
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) break;
    start += dot + 1;
  }
  return false;
}

// Percent-decodes only when a '%' was seen, then classifies the decoded bytes again. Non-ASCII
// domains, and ASCII ones with an "xn--" label, go through unicode_to_ascii; other ASCII domains
// are only lowercased. When mapping rejects a domain, a non-ASCII one fails as an invalid IDN,
// while an ASCII one falls back to its lowercase form. The forbidden-character check runs on the
// final text, so "ex%25ample" fails once %25 becomes '%'.
HostResult parse_domain(std::string_view input) {
  std::string decoded;
  std::string_view domain = input;
  std::uint8_t seen = classify(input);
  if (seen & kPercent) {
    decoded = percent_decode(input);
    domain = decoded;
    seen = classify(domain);
  }
  const bool ascii = (seen & kNonAscii) == 0;

  std::string result;
  std::optional<std::string> mapped;
  if (!ascii || ((seen & kHyphen) && has_ace_label(domain))) mapped = unicode_to_ascii(domain);
  if (mapped) {
    result = std::move(*mapped);
    seen = classify(result);
  } else if (ascii) {
    result.assign(domain);
    if (seen & kUpper)
      for (char& c : result) c = ascii_lower(c);
  } else {
    return fail(kInvalidIdn);
  }
  // An empty result, for example when mapping removes every character, fails as an invalid IDN.
  if (result.empty()) return fail(kInvalidIdn);
  if (seen & kForbiddenDomain) return fail(kInvalidDomainChar);
  // A result whose last label is a number is parsed as IPv4 instead of being returned as a domain.
  if (ends_in_a_number(result)) return parse_ipv4(result);
  return result;
}

// Opaque hosts reject forbidden host bytes but allow '%' and non-ASCII bytes. The rest is
// percent-encoded per kC0Control, and case is kept.
HostResult parse_opaque_host(std::string_view input) {
  for (char c : input)
    if (is_forbidden_host(static_cast<unsigned char>(c))) return fail(kInvalidDomainChar);
  std::string out;
  out.reserve(input.size());
  append_encoded(out, input, kC0Control);
  return out;
}

}  // namespace

// Brackets select IPv6, checked before the scheme kind, so special and non-special hosts both
// accept them. "[" alone, or "[::1" without a closing bracket, fails as IPv6. Non-special hosts
// may be empty, while special ones fail on empty with kEmptyHost.
HostResult parse_host(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (not_special) return parse_opaque_host(input);
  if (input.empty()) return fail(kEmptyHost);
  return parse_domain(input);
}

}  // namespace url::detail
