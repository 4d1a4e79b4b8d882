// The URL parser on any text, alone and against a base. A parsed URL's href
// parses again to the same href.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void check_href_is_stable(const url::Url& parsed) {
  const std::string href = parsed.href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  (void)url::origin(parsed).serialize();
  (void)parsed.host_port();
  (void)parsed.pathname();
  (void)parsed.search();
  (void)parsed.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A first line, when there is one, is the base for the rest.
  auto newline = text.find('\n');
  if (auto whole = url::parse(text)) check_href_is_stable(*whole);
  if (newline == std::string_view::npos) return 0;
  auto base = url::parse(text.substr(0, newline));
  if (!base) return 0;
  if (auto relative = url::parse(text.substr(newline + 1), &*base)) check_href_is_stable(*relative);
  (void)url::parse_form(text.substr(newline + 1));
  return 0;
}
