// UTF-8 helpers for names and folder texts that come from the system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvo {

// `bytes` as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_utf8(std::string_view bytes);

// Unicode scalar values in valid UTF-8 text.
std::size_t count_scalar_values(std::string_view text);

// Whether every character of valid UTF-8 text has the White_Space property
// (true for the empty text).
bool is_all_white_space(std::string_view text);

// Valid UTF-8 text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view text);

}  // namespace korvo
