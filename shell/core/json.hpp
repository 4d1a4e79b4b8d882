// The one reader of JSON that comes from outside the process: a page, a file,
// a socket or a download. Bounded in size and depth, so that no document can
// make a later copy, comparison or dump recurse without limit.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

struct JsonLimits {
  std::size_t max_bytes;
  // Arrays and objects open at once; a scalar document has depth 0.
  std::size_t max_depth;
};

// Files the program keeps beside it: small, flat documents.
inline constexpr JsonLimits kFileJsonLimits{std::size_t{1} << 20, 128};

// Reads the whole of `text` as one JSON document: anything after the value
// but blanks, a NUL anywhere, a byte-order mark, a text longer than
// `max_bytes` or nested deeper than `max_depth` is an error, and the first
// of them is the one reported. Errors read "<message> at line L column C",
// or "JSON text larger than N bytes" when nothing within the bound is wrong.
// L and C name the first byte of the token that breaks the text or, inside
// a malformed token that may stand there, the byte where it goes wrong.
std::expected<nlohmann::json, std::string> read_json(std::string_view text, JsonLimits limits);

// The same, except that a value nested deeper than `max_depth` is read past
// and stands as too_deep_marker(): the rest of the document stays readable,
// so that a call can be answered by what it holds. `pruned` tells whether any
// value was.
struct PrunedJson {
  nlohmann::json value;
  bool pruned = false;
};
std::expected<PrunedJson, std::string> read_json_pruned(std::string_view text, JsonLimits limits);

// A value that no JSON text can give: bytes of a subtype of our own.
nlohmann::json too_deep_marker();
bool is_too_deep(const nlohmann::json& value);

// How deeply `value` nests, counted without recursion; stops at `stop`.
std::size_t json_depth(const nlohmann::json& value, std::size_t stop);

}  // namespace shell
