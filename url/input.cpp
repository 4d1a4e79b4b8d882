// Input clean-up before the state machine runs.
#include <array>

#include "url/internal.hpp"

namespace url::detail {
namespace {

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view clean_input(std::string_view in, std::string& storage) {
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  // One table look-up per byte keeps this scan cheap on the common path.
  static constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};
    t['\t'] = t['\n'] = t['\r'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
  }();
  std::uint8_t seen = 0;
  for (char c : in) seen |= kClass[static_cast<unsigned char>(c)];
  const bool tabs = (seen & 1) != 0, non_ascii = (seen & 2) != 0;
  bool bad_utf8 = non_ascii && !utf8_is_valid(in);
  if (!tabs && !bad_utf8) return in;
  if (tabs) {
    storage.reserve(in.size());
    for (char c : in)
      if (!is_tab_or_newline(c)) storage.push_back(c);
  } else {
    storage.assign(in);
  }
  if (bad_utf8) storage = utf8_sanitize(storage);
  return storage;
}

}  // namespace url::detail
