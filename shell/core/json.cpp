#include "shell/core/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace shell {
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

std::string located(std::string message, std::string_view text, std::size_t consumed) {
  const auto [line, column] = position_of(text, consumed);
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// What the library's reader cannot see: nesting beyond the bound, and a NUL,
// which it takes for the end of the input. Strings are skipped; the reader
// itself judges everything else.
std::expected<void, std::string> scan(std::string_view text, std::size_t max_depth,
                                      bool refuse_depth = true) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool seen_value = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\0') {
        return std::unexpected(located(
            "control character (\\u0000-\\u001F) found while parsing a string", text, i + 1));
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        seen_value = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth && refuse_depth) {
          return std::unexpected(
              located("nesting deeper than " + std::to_string(max_depth) + " levels", text, i + 1));
        }
        seen_value = true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case '\0':
        return std::unexpected(located(
            depth == 0 && seen_value ? "trailing characters" : "expected value", text, i + 1));
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        seen_value = true;
    }
  }
  return {};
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

constexpr std::uint8_t kTooDeepSubtype = 0x7d;

// The reader that stops building below `max_depth`: a container that would
// open deeper is read past, and the marker stands in its place.
class PruningReader : public Reader {
 public:
  PruningReader(nlohmann::json& result, std::size_t max_depth)
      : Reader(result), max_depth_(max_depth) {}

  bool null() { return skipping_ || Reader::null(); }
  bool boolean(bool v) { return skipping_ || Reader::boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return skipping_ || Reader::number_integer(v);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return skipping_ || Reader::number_unsigned(v);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    return skipping_ || Reader::number_float(v, s);
  }
  bool string(std::string& v) { return skipping_ || Reader::string(v); }
  bool key(std::string& v) { return skipping_ || Reader::key(v); }
  bool start_object(std::size_t n) { return open() || Reader::start_object(n); }
  bool start_array(std::size_t n) { return open() || Reader::start_array(n); }
  bool end_object() { return close() || Reader::end_object(); }
  bool end_array() { return close() || Reader::end_array(); }

  bool pruned() const { return pruned_; }

 private:
  // True when the event is swallowed.
  bool open() {
    if (skipping_ == 0 && depth_ < max_depth_) {
      ++depth_;
      return false;
    }
    ++skipping_;
    return true;
  }
  bool close() {
    if (skipping_ == 0) {
      --depth_;
      return false;
    }
    if (--skipping_ == 0) {
      pruned_ = true;
      nlohmann::json::binary_t marker(std::vector<std::uint8_t>{}, kTooDeepSubtype);
      Reader::binary(marker);
    }
    return true;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;
  bool pruned_ = false;
};

template <class SaxReader>
std::expected<void, std::string> run_reader(std::string_view text, SaxReader& reader) {
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  if (!reader.failed()) return {};
  // 406: a number beyond the range of a double.
  std::string message = reader.id() == 406 ? std::string("number out of range")
                                           : reader_message(text, reader.position(), reader.what());
  return std::unexpected(located(std::move(message), text, reader.position()));
}

std::expected<void, std::string> precheck(std::string_view text, JsonLimits limits,
                                          bool refuse_depth) {
  if (text.size() > limits.max_bytes) {
    return std::unexpected("JSON text larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  // A JSON text carries no byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(located("expected value", text, 1));
  return scan(text, limits.max_depth, refuse_depth);
}

}  // namespace

nlohmann::json too_deep_marker() { return nlohmann::json::binary({}, kTooDeepSubtype); }

bool is_too_deep(const nlohmann::json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kTooDeepSubtype;
}

std::expected<PrunedJson, std::string> read_json_pruned(std::string_view text, JsonLimits limits) {
  if (auto checked = precheck(text, limits, false); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  PrunedJson result;
  PruningReader reader(result.value, limits.max_depth);
  if (auto read = run_reader(text, reader); !read) return std::unexpected(std::move(read.error()));
  result.pruned = reader.pruned();
  return result;
}

std::expected<nlohmann::json, std::string> read_json(std::string_view text, JsonLimits limits) {
  if (auto checked = precheck(text, limits, true); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  nlohmann::json result;
  Reader reader(result);
  if (auto read = run_reader(text, reader); !read) return std::unexpected(std::move(read.error()));
  return result;
}

std::size_t json_depth(const nlohmann::json& value, std::size_t stop) {
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  if (!value.is_structured()) return 0;
  std::vector<Level> levels{{&value, value.begin()}};
  std::size_t deepest = 1;
  while (!levels.empty() && deepest < stop) {
    Level& top = levels.back();
    if (top.next == top.container->end()) {
      levels.pop_back();
      continue;
    }
    const nlohmann::json& child = *top.next++;
    if (child.is_structured()) {
      levels.push_back({&child, child.begin()});
      deepest = std::max(deepest, levels.size());
    }
  }
  return deepest;
}

}  // namespace shell
