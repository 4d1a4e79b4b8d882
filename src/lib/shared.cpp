#include "src/lib/shared.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/deployment.hpp"
#include "shell/core/json.hpp"
#include "shell/core/json_walk.hpp"

namespace korvo {

namespace {

// Byte offsets of the code points of `text`, or nothing when it is not
// valid UTF-8 (surrogates and overlong forms included).
std::optional<std::vector<std::pair<std::size_t, UChar32>>> decode_utf8(std::string_view text) {
  std::vector<std::pair<std::size_t, UChar32>> points;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  int64_t offset = 0;
  while (offset < length) {
    const auto start = static_cast<std::size_t>(offset);
    UChar32 point = 0;
    U8_NEXT(bytes, offset, length, point);
    if (point < 0) return std::nullopt;
    points.emplace_back(start, point);
  }
  return points;
}

}  // namespace

std::string desktop_base_url() {
  const std::string fallback(deployment::web_origin());
  const char* raw = std::getenv("KORVO_DESKTOP_URL");
  if (raw == nullptr) return fallback;
  const std::string_view value(raw);
  const auto points = decode_utf8(value);
  if (!points) return fallback;

  std::size_t first = 0;
  std::size_t last = points->size();
  while (first < last && u_isUWhiteSpace((*points)[first].second)) ++first;
  while (last > first && u_isUWhiteSpace((*points)[last - 1].second)) --last;
  if (first == last) return fallback;

  const std::size_t begin = (*points)[first].first;
  const std::size_t end = last < points->size() ? (*points)[last].first : value.size();
  std::string_view trimmed = value.substr(begin, end - begin);
  // White space went once, above; what sits in front of the slashes stays.
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return fallback;
  return std::string(trimmed);
}

void show_main_window(const shell::AppHandle& app) {
  // Off the main thread even the lookup would wait for the loop: post it all.
  if (!app.on_main_thread()) {
    (void)app.run_on_main_thread([app] { show_main_window(app); });
    return;
  }
  const auto window = app.window("main");
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0F]);
  }
  return text;
}

std::expected<std::vector<std::uint8_t>, std::string> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

std::string os_error_text(int code) {
  char buffer[256];
  // The GNU form: returns the text, which may or may not live in `buffer`.
  const char* description = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

std::string compact_json(const nlohmann::json& value) {
  // Byte-ordered keys come with the default object; replacing keeps a stray
  // invalid byte from ending the caller with an exception.
  return shell::write_json(value);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // A peer writes these files, and the members that are not read may nest
  // deeply: the bound is one that no real file reaches. Their size is
  // bounded where they are read.
  constexpr std::size_t kPeerFileDepth = 4096 + 2;
  return shell::read_json(text, {SIZE_MAX, kPeerFileDepth});
}

}  // namespace korvo
