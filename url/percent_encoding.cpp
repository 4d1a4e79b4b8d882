/*
 * Converts between raw bytes and percent-encoded text and checks or repairs UTF-8. Encoding
 * appends to a caller's buffer, copying unencoded runs in bulk and sending each byte of the chosen
 * set to the per-byte overload. Decoding turns each well-formed "%XY" into one byte and keeps
 * everything else as it is. A single decoding step drives both the validity check and the repair,
 * which swaps each maximal invalid subpart for one replacement character.
 */
#include "url/internal.hpp"

namespace url::detail {

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  // Copies runs that need no encoding in one go.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Bytes outside the set stay in the pending run from `run` up to `i`.
    if (!in_encode_set(c, set)) continue;
    out.append(text.data() + run, i - run);
    append_encoded(out, c, set);
    run = i + 1;
  }
  // Flushes the run after the last encoded byte, or the whole text if none was encoded.
  out.append(text.data() + run, text.size() - run);
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after '%', and a '%' without them is copied literally, e.g.
    // "%4A" becomes byte 74 (4*16+10) while "%G1" stays three bytes.
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex(text[i + 1]) &&
        is_ascii_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace {

// One step of the UTF-8 decoder: returns the length of the valid sequence at
// `i`, or 0 with `bad` set to the length of the maximal invalid subpart.
std::size_t utf8_step(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need;
  // Bounds for the next byte, narrowed below for some lead bytes: E0 needs A0–BF, ED needs 80–9F,
  // F0 needs 90–BF and F4 needs 80–8F.
  unsigned char lower = 0x80, upper = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (b == 0xE0) lower = 0xA0;
    if (b == 0xED) upper = 0x9F;
    need = 2;
  } else if (b >= 0xF0 && b <= 0xF4) {
    if (b == 0xF0) lower = 0x90;
    if (b == 0xF4) upper = 0x8F;
    need = 3;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = 1;
  for (; j <= need; ++j) {
    if (i + j >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i + j]);
    if (c < lower || c > upper) break;
    // Only the first continuation byte has narrowed bounds, and each later one takes the full
    // 80–BF range.
    lower = 0x80;
    upper = 0xBF;
  }
  if (j > need) return need + 1;
  // Counts the lead byte plus the continuations accepted, so E2 82 41 gives 2 and 41 is read again
  // as a fresh byte.
  bad = j;
  return 0;
}

}  // namespace

bool utf8_is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_step(text, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_sanitize(std::string_view text) {
  std::string out;
  // The extra space covers a few three-byte replacements for one-byte errors.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_step(text, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace url::detail
