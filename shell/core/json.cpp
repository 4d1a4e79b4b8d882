#include "shell/core/json.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace shell {
namespace {

struct Fault {
  std::string message;
  // 1-based; one past the end at the end of the input.
  std::size_t position;
  // At the last byte of a number, which a bound may cut short.
  bool number_end = false;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One past the end of the whole, valid token that starts at `at`, cut where
// the library's lexer cuts it, or npos when no valid token starts there.
std::size_t valid_token_end(std::string_view text, std::size_t at) {
  constexpr auto none = std::string_view::npos;
  const auto digits = [&](std::size_t from) {
    while (from < text.size() && text[from] >= '0' && text[from] <= '9') ++from;
    return from;
  };
  const char c = text[at];
  if (std::strchr("[]{}:,", c) != nullptr) return at + 1;
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (c == literal[0]) return text.substr(at).starts_with(literal) ? at + literal.size() : none;
  }
  if (c == '"') {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return none;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    std::size_t i = c == '-' ? at + 1 : at;
    if (i == text.size() || text[i] < '0' || text[i] > '9') return none;
    // No digit follows a leading zero: the lexer ends the number there.
    i = text[i] == '0' ? i + 1 : digits(i);
    if (i < text.size() && text[i] == '.') {
      const auto fraction = digits(i + 1);
      if (fraction == i + 1) return none;
      i = fraction;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      auto exponent = i + 1;
      if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
      const auto end = digits(exponent);
      if (end == exponent) return none;
      i = end;
    }
    return i;
  }
  return none;
}

// Where the token the library failed on starts, 0-based; text.size() for the
// end of the input. `consumed` bytes were read, the token's last read byte
// among them. Everything before that token was read as whole tokens, so
// tokenising from the start finds it.
std::size_t failing_token_start(std::string_view text, std::size_t consumed) {
  const std::size_t last = consumed - 1;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && is_blank(text[at])) ++at;
    if (at >= last || at == text.size()) return at;
    const auto end = valid_token_end(text, at);
    if (end == std::string_view::npos || end > last) return at;
    at = end;
  }
}

// The reader's fault, after the library failed having read `consumed` bytes
// (one past the end at the end of input) with `what`, worded shortly and
// stably from the pieces of the library's phrasing matched here. A token
// that cannot stand where it is breaks the text at its first byte, however
// the library then fails inside it; a token that may stand there but is
// malformed fails where it goes wrong.
Fault reader_fault(std::string_view text, std::size_t consumed, std::string_view what) {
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
  const bool trailing = what.ends_with("; expected end of input");
  const std::size_t start = failing_token_start(text, consumed);

  // Inside a token that may stand there, a value or a key that opens with
  // its quote, the fault is where the token goes wrong.
  const bool inside_token = !detail_starts("unexpected ");
  const bool may_stand =
      !trailing && (context == "value" ||
                    (context == "object key" && start < text.size() && text[start] == '"'));
  if (inside_token && may_stand) {
    if (consumed > text.size()) {
      if (detail_starts("invalid string")) return {"EOF while parsing a string", consumed};
      return {"EOF while parsing a value", consumed};
    }
    if (detail_starts("invalid string: control character")) {
      return {"control character (\\u0000-\\u001F) found while parsing a string", consumed};
    }
    if (detail_starts("invalid string: ill-formed UTF-8") ||
        detail_starts("invalid string: surrogate")) {
      return {"invalid unicode code point", consumed};
    }
    if (detail_starts("invalid string")) return {"invalid escape", consumed};
    if (detail_starts("invalid number")) return {"invalid number", consumed};
    return {"expected value", consumed};
  }

  const auto at_start = [&](std::string message) { return Fault{std::move(message), start + 1}; };
  if (start == text.size()) {
    if (context == "array") return at_start("EOF while parsing a list");
    if (context.starts_with("object")) return at_start("EOF while parsing an object");
    return at_start("EOF while parsing a value");
  }
  if (trailing) return at_start("trailing characters");
  // A closing bracket right after a comma.
  if (text[start] == ']' || text[start] == '}') {
    std::size_t before = start;
    while (before > 0 && is_blank(text[before - 1])) --before;
    if (before > 0 && text[before - 1] == ',') return at_start("trailing comma");
  }
  if (context == "object key") return at_start("key must be a string");
  if (context == "object separator") return at_start("expected `:`");
  if (context == "array") return at_start("expected `,` or `]`");
  if (context == "object") return at_start("expected `,` or `}`");
  return at_start("expected value");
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

// Where nesting first passes `max_depth`, 1-based; only asked once the
// reader has accepted everything before that point, so skipping strings is
// all the syntax it needs.
std::size_t breach_position(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i + 1;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size() + 1;
}

constexpr std::uint8_t kTooDeepSubtype = 0x7d;

// Builds the document like the library's own reader, but keeps a failure
// as a value with its position instead of throwing it. An array or object
// beyond the depth bound stops it before it is built, or, when pruning, is
// read past and stands as the too-deep marker.
class Reader : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  Reader(nlohmann::json& result, std::size_t max_depth, bool prune)
      : Base(result, false), max_depth_(max_depth), prune_(prune) {}

  bool null() { return skipping_ > 0 || Base::null(); }
  bool boolean(bool v) { return skipping_ > 0 || Base::boolean(v); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    return skipping_ > 0 || Base::number_integer(v);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return skipping_ > 0 || Base::number_unsigned(v);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string& s) {
    return skipping_ > 0 || Base::number_float(v, s);
  }
  bool string(std::string& v) { return skipping_ > 0 || Base::string(v); }
  bool key(std::string& v) { return skipping_ > 0 || Base::key(v); }
  bool start_object(std::size_t elements) {
    return enter() ? Base::start_object(elements) : !too_deep_;
  }
  bool start_array(std::size_t elements) {
    return enter() ? Base::start_array(elements) : !too_deep_;
  }
  bool end_object() { return leave() ? Base::end_object() : true; }
  bool end_array() { return leave() ? Base::end_array() : true; }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) {
    failed_ = true;
    position_ = position;
    id_ = error.id;
    what_ = error.what();
    return false;
  }

  bool failed() const { return failed_; }
  bool too_deep() const { return too_deep_; }
  bool pruned() const { return pruned_; }
  std::size_t position() const { return position_; }
  int id() const { return id_; }
  const std::string& what() const { return what_; }

 private:
  // False when the container is not built: too deep, or inside a pruned one.
  bool enter() {
    if (skipping_ > 0) {
      ++skipping_;
      return false;
    }
    if (depth_ < max_depth_) {
      ++depth_;
      return true;
    }
    if (prune_) {
      skipping_ = 1;
    } else {
      too_deep_ = true;
    }
    return false;
  }
  // False when the container closed was not built.
  bool leave() {
    if (skipping_ == 0) {
      --depth_;
      return true;
    }
    if (--skipping_ == 0) {
      pruned_ = true;
      nlohmann::json::binary_t marker(std::vector<std::uint8_t>{}, kTooDeepSubtype);
      Base::binary(marker);
    }
    return false;
  }

  std::size_t max_depth_;
  bool prune_;
  std::size_t depth_ = 0;
  std::size_t skipping_ = 0;
  bool too_deep_ = false;
  bool pruned_ = false;
  bool failed_ = false;
  std::size_t position_ = 0;
  int id_ = 0;
  std::string what_;
};

// The reader's own first fault in `text`, or the document.
std::expected<PrunedJson, Fault> parse(std::string_view text, std::size_t max_depth, bool prune) {
  PrunedJson result;
  Reader reader(result.value, max_depth, prune);
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  if (reader.too_deep()) {
    return std::unexpected(Fault{"nesting deeper than " + std::to_string(max_depth) + " levels",
                                 breach_position(text, max_depth)});
  }
  if (reader.failed()) {
    // 406: a number beyond the range of a double.
    if (reader.id() == 406) {
      return std::unexpected(Fault{"number out of range", reader.position(), true});
    }
    return std::unexpected(reader_fault(text, reader.position(), reader.what()));
  }
  result.pruned = reader.pruned();
  return result;
}

// Whether a fault found in `within`, the first bytes of `text`, lies past
// them: where the reader met their end, or at the end of a number that goes
// on after them.
bool past(std::string_view text, std::string_view within, const Fault& fault) {
  if (fault.position > within.size()) return true;
  if (!fault.number_end || fault.position < within.size() || text.size() == within.size()) {
    return false;
  }
  const auto end = valid_token_end(text, failing_token_start(within, fault.position));
  return end == std::string_view::npos || end > within.size();
}

std::expected<PrunedJson, std::string> read(std::string_view text, JsonLimits limits, bool prune) {
  // A JSON text carries no byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(located("expected value", text, 1));
  // Read up to the size bound: a fault before it is the text's first.
  std::string_view within = text.substr(0, limits.max_bytes);
  // The library takes a NUL for the end of its input. Another control
  // character, never allowed unescaped, fails where the NUL does, in the
  // same words.
  std::string shown;
  if (within.find('\0') != std::string_view::npos) {
    shown.assign(within);
    std::replace(shown.begin(), shown.end(), '\0', '\x01');
    within = shown;
  }
  auto parsed = parse(within, limits.max_depth, prune);
  if (text.size() > limits.max_bytes && (parsed || past(text, within, parsed.error()))) {
    return std::unexpected("JSON text larger than " + std::to_string(limits.max_bytes) + " bytes");
  }
  if (!parsed) {
    return std::unexpected(
        located(std::move(parsed.error().message), within, parsed.error().position));
  }
  return std::move(*parsed);
}

}  // namespace

std::expected<nlohmann::json, std::string> read_json(std::string_view text, JsonLimits limits) {
  auto read_whole = read(text, limits, false);
  if (!read_whole) return std::unexpected(std::move(read_whole.error()));
  return std::move(read_whole->value);
}

std::expected<PrunedJson, std::string> read_json_pruned(std::string_view text, JsonLimits limits) {
  return read(text, limits, true);
}

nlohmann::json too_deep_marker() { return nlohmann::json::binary({}, kTooDeepSubtype); }

bool is_too_deep(const nlohmann::json& value) {
  if (!value.is_binary()) return false;
  const auto& bytes = value.get_binary();
  return bytes.has_subtype() && bytes.subtype() == kTooDeepSubtype;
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
