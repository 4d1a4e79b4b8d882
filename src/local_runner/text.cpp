/*
 * UTF-8 helpers built on one ICU-based walker that hands each decoded character to a callback,
 * together with its byte span. The callback returns false to stop the walk early. The lossy
 * conversion and the validity check compare each U+FFFD they receive with its source bytes, which
 * tells a real U+FFFD apart from an ill-formed sequence. The counting, white-space and trimming
 * helpers assume valid input.
 */
#include "src/local_runner/text.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace korvo {

namespace {

// Calls `each(code_point, start, end)` for every character; ill-formed
// sequences arrive as U+FFFD.
template <class F>
void for_each_code_point(std::string_view text, F each) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Advances i past one sequence; an ill-formed one gives c = 0xFFFD and a span covering the
    // bytes consumed.
    U8_NEXT_OR_FFFD(s, i, length, c);
    if (!each(c, static_cast<std::size_t>(start), static_cast<std::size_t>(i))) return;
  }
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_code_point(bytes, [&](UChar32 c, std::size_t start, std::size_t end) {
    // A real U+FFFD is the three bytes EF BF BD and is copied unchanged; a lone 0xFF byte also
    // decodes to 0xFFFD but spans one byte, so the three-byte replacement goes out in its place.
    if (c == 0xFFFD && bytes.substr(start, end - start) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, end - start));
    }
    return true;
  });
  return out;
}

bool is_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_code_point(bytes, [&](UChar32 c, std::size_t start, std::size_t end) {
    // Returning valid stops the walk at the first ill-formed sequence.
    if (c == 0xFFFD && bytes.substr(start, end - start) != "\xEF\xBF\xBD") valid = false;
    return valid;
  });
  return valid;
}

std::size_t count_scalar_values(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](UChar32, std::size_t, std::size_t) {
    ++count;
    return true;
  });
  return count;
}

bool is_all_white_space(std::string_view text) {
  bool all = true;
  for_each_code_point(text, [&](UChar32 c, std::size_t, std::size_t) {
    // Stops at the first character without White_Space; the empty text never runs the callback and
    // stays true.
    all = u_isUWhiteSpace(c) != 0;
    return all;
  });
  return all;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size();
  std::size_t last = 0;
  for_each_code_point(text, [&](UChar32 c, std::size_t start, std::size_t end) {
    if (u_isUWhiteSpace(c) == 0) {
      if (first == text.size()) first = start;
      last = end;
    }
    return true;
  });
  // The empty text, or text that is all white space, never moves first, so an empty view is
  // returned. For "  ab " first is 2 and last is 4, giving "ab".
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last - first);
}

}  // namespace korvo
