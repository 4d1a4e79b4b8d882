/*
 * Validates the frame of every local command: is_workspace_id checks the id's layout, and
 * validate_local_request runs its checks in a fixed order and returns the first failing sentence.
 * Parses of the base URL and of the page URL are kept per thread in two slots and reused while
 * their text stays the same. The second overload feeds the URL the call arrived with into the
 * first.
 */
#include "src/local_runner/local_request.hpp"

#include <optional>

#include "src/lib/shared.hpp"
#include "url/url.hpp"

namespace korvo {

namespace {

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The same two addresses come back on every call; a parse depends on its text alone.
struct ParsedUrl {
  std::string text;
  std::optional<std::expected<url::Url, std::string>> result;
};

// The text is parsed again only when it differs from the cached text, so a cached parse error is
// returned again too; the returned reference lasts until the slot is next reparsed.
const std::expected<url::Url, std::string>& parse_once(ParsedUrl& slot, std::string_view text) {
  if (!slot.result || slot.text != text) {
    slot.result = url::parse(text);
    slot.text = std::string(text);
  }
  return *slot.result;
}

}  // namespace

bool is_workspace_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    // Positions 8, 13, 18 and 23 must be hyphens and the other 32 must be hex digits.
    if (hyphen_place ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

std::expected<void, std::string> validate_local_request(std::string_view base_url,
                                                        std::string_view window_label,
                                                        const CurrentUrl& current_url,
                                                        std::string_view document_origin,
                                                        std::string_view workspace_id) {
  // thread_local gives each thread its own cache, so the slots need no lock.
  thread_local ParsedUrl base_slot;
  thread_local ParsedUrl page_slot;
  const auto& base = parse_once(base_slot, base_url);
  // A base URL that does not parse fails every request, before the window is even looked at.
  if (!base) return std::unexpected(base.error());
  if (window_label != "main") return std::unexpected(std::string(MAIN_WINDOW_ONLY_MESSAGE));
  auto shown = current_url();
  if (!shown) return std::unexpected(std::move(shown.error()));
  // A page address that does not parse has no origin to match.
  const auto& page = parse_once(page_slot, *shown);
  if (!page) return std::unexpected(std::string(MAIN_WINDOW_ONLY_MESSAGE));
  const url::Origin shown_origin = url::origin(*page);
  // Both must hold: the page's origin equals the base URL's origin, and its serialisation equals
  // the origin the document reported.
  if (!url::same_origin(shown_origin, url::origin(*base)) ||
      shown_origin.serialize() != document_origin) {
    return std::unexpected(std::string(MAIN_WINDOW_ONLY_MESSAGE));
  }
  if (!is_workspace_id(workspace_id))
    return std::unexpected(std::string(INVALID_WORKSPACE_MESSAGE));
  return {};
}

std::expected<void, std::string> validate_local_request(
    std::string_view window_label, const std::expected<std::string, std::string>& window_url,
    std::string_view document_origin, std::string_view workspace_id) {
  // The already-known URL result is wrapped in a callable, so a window URL error is reported at
  // the same step as in the first overload.
  return validate_local_request(
      desktop_base_url(), window_label, [&window_url] { return window_url; }, document_origin,
      workspace_id);
}

}  // namespace korvo
