// UTS #46 ToASCII with the options URL parsing uses: CheckBidi and
// CheckJoiners on; CheckHyphens, UseSTD3ASCIIRules, Transitional_Processing,
// VerifyDnsLength and IgnoreInvalidPunycode off. Mapping comes from our own
// table; ICU answers normalisation and the character properties.
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "url/idna_table.hpp"
#include "url/internal.hpp"

namespace url::detail {
namespace {

// Binary search for the last range whose first code point is at most cp. It relies on the table
// being sorted by first and starting at code point 0, so upper_bound never returns the first entry
// and it - 1 stays inside the table.
const IdnaRange& idna_range(char32_t cp) {
  const IdnaRange* end = kIdnaRanges + kIdnaRangeCount;
  const IdnaRange* it = std::upper_bound(
      kIdnaRanges, end, cp, [](char32_t c, const IdnaRange& r) { return c < r.first; });
  return *(it - 1);
}

// Invalid UTF-8 becomes U+FFFD, which the table disallows.
std::u32string decode_utf8(std::string_view s) {
  // After sanitising, every lead byte starts a complete sequence, so the length comes from the
  // lead byte alone and continuation bytes are read without bounds checks. A lead byte from 0xE0
  // to 0xEF, for instance, takes two continuation bytes and keeps its low four bits.
  std::string valid_storage;
  if (!utf8_is_valid(s)) {
    valid_storage = utf8_sanitize(s);
    s = valid_storage;
  }
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// ICU works on UTF-16, so supplementary code points become surrogate pairs first. A quick-check
// result of UNORM_YES returns the input unchanged. Otherwise the text is normalised into a buffer
// of three times the length plus four, retried once at the size ICU reports on overflow, and
// decoded back to code points. Any ICU failure yields nullopt, which both callers treat as
// rejection.
std::optional<std::u32string> nfc(const std::u32string& text) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status)) return std::nullopt;
  std::u16string utf16;
  utf16.reserve(text.size());
  for (char32_t cp : text) {
    if (cp <= 0xFFFF) {
      utf16.push_back(static_cast<char16_t>(cp));
    } else {
      utf16.push_back(static_cast<char16_t>(U16_LEAD(cp)));
      utf16.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
    }
  }
  const auto* src = reinterpret_cast<const UChar*>(utf16.data());
  const auto len = static_cast<int32_t>(utf16.size());
  if (unorm2_quickCheck(normalizer, src, len, &status) == UNORM_YES && U_SUCCESS(status))
    return text;
  status = U_ZERO_ERROR;
  std::u16string normal(utf16.size() * 3 + 4, u'\0');
  int32_t n = unorm2_normalize(normalizer, src, len, reinterpret_cast<UChar*>(normal.data()),
                               static_cast<int32_t>(normal.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    normal.resize(static_cast<std::size_t>(n));
    status = U_ZERO_ERROR;
    n = unorm2_normalize(normalizer, src, len, reinterpret_cast<UChar*>(normal.data()),
                         static_cast<int32_t>(normal.size()), &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(normal.data(), i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

// --- Punycode (RFC 3492) ---------------------------------------------------

constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
constexpr std::uint32_t kInitialBias = 72, kInitialN = 128;
// Decoding and encoding check each multiply and add against this bound before doing it, so the
// uint32_t arithmetic stays below 2^31.
constexpr std::uint32_t kMaxInt = 0x7FFFFFFF;
// Both directions are quadratic in a label's length: a longer label fails
// rather than stalling the parser on a hostile address.
constexpr std::size_t kMaxPunycodeLabel = 1000;

// Adapts the bias after each code point. The first delta is damped by kDamp and later ones are
// halved, then delta grows by delta / points. k counts the kBase steps needed to bring delta down
// to (35 * 26) / 2 = 455 or below.
std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

// Letters of either case give 0 to 25 and digits give 26 to 35; anything else is -1 and fails
// decoding.
int digit_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A');
  return -1;
}

// Encoding writes lowercase letters only.
char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Input is ASCII; fails on a bad digit, overflow or a code point out of range.
std::optional<std::u32string> punycode_decode(std::u32string_view in) {
  std::u32string out;
  // Everything before the last '-' is copied as basic code points, and decoding starts after that
  // '-'. With no '-' there are no basic code points, and decoding starts at the first character.
  std::size_t basic = in.rfind(U'-');
  if (basic == std::u32string_view::npos) basic = 0;
  if (basic > kMaxPunycodeLabel) return std::nullopt;
  for (std::size_t j = 0; j < basic; ++j) out.push_back(in[j]);
  std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  // Each pass reads one variable-length integer: digits are added with weight w, the threshold t
  // depends on k and bias, and a digit below t ends the number. The total i then gives both the
  // code point, since n grows by i / points, and the insert position i % points.
  for (std::size_t p = basic > 0 ? basic + 1 : 0; p < in.size();) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      int digit = digit_value(in[p++]);
      if (digit < 0) return std::nullopt;
      const auto d = static_cast<std::uint32_t>(digit);
      // These two checks keep i and w within 2^31 - 1 before the add and the multiply.
      if (d > (kMaxInt - i) / w) return std::nullopt;
      i += d * w;
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (d < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMaxInt - n) return std::nullopt;
    n += i / points;
    i %= points;
    // Code points above U+10FFFF fail, and so does growing past kMaxPunycodeLabel, which bounds
    // the quadratic inserts.
    if (n > 0x10FFFF || out.size() == kMaxPunycodeLabel) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Appends to out rather than replacing it. First come the basic code points and a '-' if there
// were any. Then, for each larger code point in increasing order, the delta since the last one is
// written as a variable-length integer. Returns false for labels over the length limit or when
// delta would overflow.
bool punycode_encode(std::u32string_view in, std::string& out) {
  if (in.size() > kMaxPunycodeLabel) return false;
  std::uint32_t basic = 0;
  for (char32_t c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++basic;
    }
  }
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias, handled = basic;
  const auto total = static_cast<std::uint32_t>(in.size());
  while (handled < total) {
    // Finds the smallest code point not yet handled; one exists because handled < total.
    std::uint32_t m = 0xFFFFFFFF;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Checks that advancing delta by (m - n) for each of the handled + 1 insert positions stays
    // within 2^31 - 1.
    if (m - n > (kMaxInt - delta) / (handled + 1)) return false;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      // Each smaller code point in the input moves delta one more position; a wrap to 0 is treated
      // as overflow.
      if (c < n && ++delta == 0) return false;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
        if (q < t) break;
        out.push_back(digit_char(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit_char(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return true;
}

// --- Validity ----------------------------------------------------------------

bool is_mark(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_M_MASK) != 0; }

// Canonical combining class 9 is the Virama class in Unicode.
bool is_virama(char32_t cp) { return u_getCombiningClass(static_cast<UChar32>(cp)) == 9; }

int joining_type(char32_t cp) {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_JOINING_TYPE);
}

// The CONTEXTJ rules for U+200C and U+200D.
bool joiners_allowed(std::u32string_view label) {
  // A joiner directly after a virama is allowed. Otherwise U+200D fails. U+200C needs a left- or
  // dual-joining character before it and a right- or dual-joining one after it, skipping
  // transparent characters on both sides; reaching either end of the label fails.
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char32_t cp = label[i];
    if (cp != 0x200C && cp != 0x200D) continue;
    if (i > 0 && is_virama(label[i - 1])) continue;
    if (cp == 0x200D) return false;
    std::size_t b = i;
    while (b > 0 && joining_type(label[b - 1]) == U_JT_TRANSPARENT) --b;
    if (b == 0) return false;
    const int before = joining_type(label[b - 1]);
    if (before != U_JT_LEFT_JOINING && before != U_JT_DUAL_JOINING) return false;
    std::size_t a = i + 1;
    while (a < label.size() && joining_type(label[a]) == U_JT_TRANSPARENT) ++a;
    if (a == label.size()) return false;
    const int after = joining_type(label[a]);
    if (after != U_JT_RIGHT_JOINING && after != U_JT_DUAL_JOINING) return false;
  }
  return true;
}

UCharDirection bidi(char32_t cp) { return u_charDirection(static_cast<UChar32>(cp)); }

bool is_rtl_or_arabic_number(char32_t cp) {
  const UCharDirection d = bidi(cp);
  return d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC || d == U_ARABIC_NUMBER;
}

// The six conditions of RFC 5893 section 2, for one non-empty label of a bidi
// domain name.
bool bidi_rules_hold(std::u32string_view label) {
  // The first character sets the direction: R or AL makes the label right-to-left, L
  // left-to-right, and anything else fails. Trailing non-spacing marks are skipped to find the
  // last character, and a label made only of such marks fails.
  const UCharDirection first = bidi(label.front());
  const bool rtl = first == U_RIGHT_TO_LEFT || first == U_RIGHT_TO_LEFT_ARABIC;
  if (!rtl && first != U_LEFT_TO_RIGHT) return false;
  std::size_t end = label.size();
  while (end > 0 && bidi(label[end - 1]) == U_DIR_NON_SPACING_MARK) --end;
  if (end == 0) return false;
  const UCharDirection last = bidi(label[end - 1]);
  bool en = false, an = false;
  // Each character's class must suit the label's direction. AN, R and AL appear only in
  // right-to-left labels and L only in left-to-right ones; the listed separators, neutrals and
  // marks may appear in either. Any other class fails.
  for (char32_t cp : label) {
    switch (bidi(cp)) {
      case U_EUROPEAN_NUMBER:
        en = true;
        break;
      case U_ARABIC_NUMBER:
        if (!rtl) return false;
        an = true;
        break;
      case U_RIGHT_TO_LEFT:
      case U_RIGHT_TO_LEFT_ARABIC:
        if (!rtl) return false;
        break;
      case U_LEFT_TO_RIGHT:
        if (rtl) return false;
        break;
      case U_EUROPEAN_NUMBER_SEPARATOR:
      case U_COMMON_NUMBER_SEPARATOR:
      case U_EUROPEAN_NUMBER_TERMINATOR:
      case U_OTHER_NEUTRAL:
      case U_BOUNDARY_NEUTRAL:
      case U_DIR_NON_SPACING_MARK:
        break;
      default:
        return false;
    }
  }
  // A right-to-left label may not mix European and Arabic digits and must end in R, AL, EN or AN.
  // A left-to-right label must end in L or EN.
  if (rtl) {
    if (en && an) return false;
    return last == U_RIGHT_TO_LEFT || last == U_RIGHT_TO_LEFT_ARABIC || last == U_EUROPEAN_NUMBER ||
           last == U_ARABIC_NUMBER;
  }
  return last == U_LEFT_TO_RIGHT || last == U_EUROPEAN_NUMBER;
}

// Matches lowercase "xn--" only, unlike has_ace_label in host.cpp, which ignores case.
bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
         label[3] == '-';
}

// Validity criteria for nontransitional processing, less the bidi rules,
// which need the whole domain.
bool label_is_valid(std::u32string_view label, bool check_nfc) {
  // Empty labels, such as the one after a trailing dot, pass; the bidi step skips them as well.
  if (label.empty()) return true;
  // Only labels decoded from punycode need the NFC check here, because the mapped text was
  // normalised as a whole before splitting.
  if (check_nfc) {
    auto normal = nfc(std::u32string(label));
    if (!normal || *normal != label) return false;
  }
  // A decoded label fails if it again starts with "xn--", begins with a combining mark or contains
  // '.'. Each code point must be valid or a deviation in the table.
  if (starts_with_ace_prefix(label)) return false;
  if (is_mark(label.front())) return false;
  for (char32_t cp : label) {
    if (cp == '.') return false;
    const IdnaStatus status = idna_range(cp).status;
    if (status != kValid && status != kDeviation) return false;
  }
  return joiners_allowed(label);
}

}  // namespace

// Maps each code point by its table status: kept, replaced from the mapping pool, dropped, or
// fatal. It then normalises to NFC, splits on '.' keeping empty labels, and decodes and validates
// "xn--" labels. When any label holds R, AL or AN, the bidi rules apply to every label, and each
// non-ASCII label is encoded back with punycode. Any failure returns nullopt, which parse_domain
// turns into an IDN error or, for ASCII input, the lowercase fallback.
std::optional<std::string> unicode_to_ascii(std::string_view domain) {
  // Map.
  std::u32string mapped;
  for (char32_t cp : decode_utf8(domain)) {
    const IdnaRange& r = idna_range(cp);
    switch (r.status) {
      case kValid:
      case kDeviation:  // nontransitional: kept as it is
        mapped.push_back(cp);
        break;
      case kMapped:
        mapped.append(kIdnaMappingPool + r.mapping, r.length);
        break;
      case kIgnored:
        break;
      case kDisallowed:
        return std::nullopt;
    }
  }
  // Normalise, then convert and validate label by label.
  auto normal = nfc(mapped);
  if (!normal) return std::nullopt;
  std::vector<std::u32string> labels;
  for (std::size_t start = 0;;) {
    std::size_t dot = normal->find(U'.', start);
    // When no dot is left, dot - start is huge and substr takes the rest, so a trailing dot yields
    // an empty last label.
    labels.emplace_back(normal->substr(start, dot - start));
    if (dot == std::u32string::npos) break;
    start = dot + 1;
  }
  bool bidi_domain = false;
  for (auto& label : labels) {
    bool decoded = false;
    if (starts_with_ace_prefix(label)) {
      // An ACE label must be entirely ASCII before it is decoded.
      for (char32_t cp : label)
        if (cp >= 0x80) return std::nullopt;
      auto unicode = punycode_decode(std::u32string_view(label).substr(4));
      if (!unicode) return std::nullopt;
      // A decode that yields only ASCII fails, so an ACE label is accepted only when it stands for
      // at least one non-ASCII code point.
      if (std::all_of(unicode->begin(), unicode->end(), [](char32_t c) { return c < 0x80; }))
        return std::nullopt;  // also when empty
      label = std::move(*unicode);
      decoded = true;
    }
    if (!label_is_valid(label, decoded)) return std::nullopt;
    // The domain counts as bidi once any label, decoded or not, holds R, AL or AN; the rules then
    // apply to every non-empty label, left-to-right ones included.
    bidi_domain = bidi_domain || std::any_of(label.begin(), label.end(), is_rtl_or_arabic_number);
  }
  if (bidi_domain) {
    for (const auto& label : labels)
      if (!label.empty() && !bidi_rules_hold(label)) return std::nullopt;
  }
  // Back to ASCII.
  std::string out;
  out.reserve(domain.size() + 8);
  // ASCII labels are copied back as they are. A label with any non-ASCII code point, which
  // includes every label decoded above, is written as "xn--" plus its punycode.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) out.push_back('.');
    const auto& label = labels[i];
    if (std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; })) {
      for (char32_t c : label) out.push_back(static_cast<char>(c));
    } else {
      out += "xn--";
      if (!punycode_encode(label, out)) return std::nullopt;
    }
  }
  return out;
}

}  // namespace url::detail
