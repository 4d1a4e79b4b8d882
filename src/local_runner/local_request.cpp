#include "src/local_runner/local_request.hpp"

#include "src/lib/shared.hpp"
#include "url/url.hpp"

namespace korvo {

namespace {

bool is_ascii_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool is_workspace_id(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_ascii_hex_digit(text[i])) return false;
  }
  return true;
}

std::expected<void, std::string> validate_local_request(std::string_view base_url,
                                                        std::string_view window_label,
                                                        const CurrentUrl& current_url,
                                                        std::string_view workspace_id) {
  auto base = url::parse(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  if (window_label != "main") return std::unexpected(std::string(MAIN_WINDOW_ONLY_MESSAGE));
  auto shown = current_url();
  if (!shown) return std::unexpected(std::move(shown.error()));
  // A page address that does not parse has no origin to match.
  auto page = url::parse(*shown);
  if (!page || !url::same_origin(url::origin(*page), url::origin(*base))) {
    return std::unexpected(std::string(MAIN_WINDOW_ONLY_MESSAGE));
  }
  if (!is_workspace_id(workspace_id))
    return std::unexpected(std::string(INVALID_WORKSPACE_MESSAGE));
  return {};
}

std::expected<void, std::string> validate_local_request(const shell::Window& window,
                                                        std::string_view workspace_id) {
  return validate_local_request(
      desktop_base_url(), window.label(), [&window] { return window.url(); }, workspace_id);
}

}  // namespace korvo
