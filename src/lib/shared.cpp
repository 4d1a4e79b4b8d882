#include "src/lib/shared.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/deployment.hpp"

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
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The reader's message for a failure at `byte` (1-based, one past the end at
// end of input), in a short, stable wording that does not depend on the
// library's own phrasing beyond the pieces matched here.
std::string reader_message(std::string_view text, std::size_t byte, std::string_view what) {
  std::string_view context;
  std::string_view detail;
  constexpr std::string_view marker = "while parsing ";
  if (const auto at = what.find(marker); at != std::string_view::npos) {
    const auto rest = what.substr(at + marker.size());
    const auto dash = rest.find(" - ");
    context = rest.substr(0, dash);
    if (dash != std::string_view::npos) detail = rest.substr(dash + 3);
  } else if (const auto dash = what.find(" - "); dash != std::string_view::npos) {
    detail = what.substr(dash + 3);
  }
  const auto detail_starts = [&](std::string_view prefix) { return detail.starts_with(prefix); };

  if (byte > text.size()) {
    if (detail_starts("invalid string")) return "EOF while parsing a string";
    if (context == "array") return "EOF while parsing a list";
    if (context.starts_with("object")) return "EOF while parsing an object";
    return "EOF while parsing a value";
  }
  if (detail.find("expected end of input") != std::string_view::npos) {
    return "trailing characters";
  }
  if (detail_starts("invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (detail_starts("invalid string: ill-formed UTF-8") ||
      detail_starts("invalid string: surrogate")) {
    return "invalid unicode code point";
  }
  if (detail_starts("invalid string")) return "invalid escape";
  if (detail_starts("invalid number")) return "invalid number";
  if (detail_starts("invalid")) return "expected value";

  // A closing bracket right after a comma.
  if (byte >= 1) {
    const char offending = text[byte - 1];
    if (offending == ']' || offending == '}') {
      std::size_t before = byte - 1;
      while (before > 0 && std::strchr(" \t\n\r", text[before - 1]) != nullptr) --before;
      if (before > 0 && text[before - 1] == ',') return "trailing comma";
    }
  }
  if (context == "object key") return "key must be a string";
  if (context == "object separator") return "expected `:`";
  if (context == "array") return "expected `,` or `]`";
  if (context == "object") return "expected `,` or `}`";
  return "expected value";
}

// Line (from 1) and column (bytes read on that line, the offending one
// included; 0 at the start of a line) after the first `consumed` bytes.
std::pair<std::size_t, std::size_t> position_of(std::string_view text, std::size_t consumed) {
  const auto read = text.substr(0, std::min(consumed, text.size()));
  const auto line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  const auto last_break = read.rfind('\n');
  const auto column =
      last_break == std::string_view::npos ? read.size() : read.size() - last_break - 1;
  return {line, column};
}

std::string located(std::string message, std::pair<std::size_t, std::size_t> position) {
  return message + " at line " + std::to_string(position.first) + " column " +
         std::to_string(position.second);
}

// Builds the document like the library's own reader, but keeps a failure
// as a value with its position instead of throwing it.
class Reader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit Reader(nlohmann::json& result) : json_sax_dom_parser(result, false) {}

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    failed_ = true;
    position_ = position;
    id_ = error.id;
    what_ = error.what();
    return false;
  }

  bool failed() const { return failed_; }
  std::size_t position() const { return position_; }
  int id() const { return id_; }
  const std::string& what() const { return what_; }

 private:
  bool failed_ = false;
  std::size_t position_ = 0;
  int id_ = 0;
  std::string what_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text) {
  // A JSON text carries no byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(located("expected value", {1, 1}));
  nlohmann::json result;
  Reader reader(result);
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  if (!reader.failed()) return result;
  // 406: a number beyond the range of a double.
  std::string message = reader.id() == 406 ? std::string("number out of range")
                                           : reader_message(text, reader.position(), reader.what());
  return std::unexpected(located(std::move(message), position_of(text, reader.position())));
}

}  // namespace korvo
