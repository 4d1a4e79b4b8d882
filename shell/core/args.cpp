/*
 * Reads typed command arguments out of an Invoke's JSON object, and each reader returns either the
 * value or the full error text the page receives. Every reader starts with find. It rejects bytes
 * payloads, treats a non-object argument value as having no keys, and returns null for an absent
 * key. Required readers turn that null into the missing-key text, while optional readers turn it,
 * and a JSON null, into an empty optional. describe_value names the offending value inside the
 * type-error texts.
 */
#include "shell/core/args.hpp"

#include <charconv>
#include <cmath>

#include "shell/core/json_walk.hpp"

namespace shell::args {
namespace {

// Example: key path on command open with detail "invalid type: null, expected a string" gives
// "invalid args `path` for command `open`: invalid type: null, expected a string".
std::string invalid(const Invoke& call, std::string_view key, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command() +
         "`: " + std::string(detail);
}

std::string wrong_type(const nlohmann::json& given, std::string_view wanted) {
  return "invalid type: " + describe_value(given) + ", expected " + std::string(wanted);
}

// The value under `key`; absent when the arguments hold no such key.
Slot<const nlohmann::json*> find(const Invoke& call, std::string_view key) {
  // This is checked before any JSON is read, so on a bytes call even an optional slot fails.
  if (call.bytes_payload()) {
    return std::unexpected(invalid(call, key,
                                   "command " + call.command() + " expected a value for key " +
                                       std::string(key) +
                                       " but the IPC call used a bytes payload"));
  }
  const auto& args = call.args();
  // An array or null argument value reads as having no keys, so required slots report a missing
  // key rather than a type error.
  if (!args.is_object()) return nullptr;
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

std::string missing(const Invoke& call, std::string_view key) {
  return invalid(call, key,
                 "command " + call.command() + " missing required key " + std::string(key));
}

std::string format_float(double value) {
  char text[64];
  // to_chars writes the shortest round-trip form, which prints 3.0 as "3", so ".0" is appended to
  // give "3.0". Text such as "1e+20" already holds an exponent and stays as written, and
  // infinities and NaN are never suffixed.
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  std::string written(text, end);
  if (std::isfinite(value) && written.find_first_of(".eE") == std::string::npos) written += ".0";
  return written;
}

}  // namespace

std::string describe_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + format_float(value.get<double>()) + "`";
    case nlohmann::json::value_t::string:
      // Dumping gives the quoted, escaped JSON text, and the replace handler substitutes invalid
      // UTF-8 instead of throwing.
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      // The remaining value types, binary and discarded, are both reported as bytes.
      return "bytes";
  }
}

Slot<std::string> required_string(const Invoke& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(missing(call, key));
  if (!(*value)->is_string())
    return std::unexpected(invalid(call, key, wrong_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Slot<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  // A JSON null is treated the same as an absent key.
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::string>();
  if (!(*value)->is_string())
    return std::unexpected(invalid(call, key, wrong_type(**value, "a string")));
  return (*value)->get<std::string>();
}

Slot<bool> required_bool(const Invoke& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(missing(call, key));
  if (!(*value)->is_boolean())
    return std::unexpected(invalid(call, key, wrong_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

Slot<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<bool>();
  if (!(*value)->is_boolean())
    return std::unexpected(invalid(call, key, wrong_type(**value, "a boolean")));
  return (*value)->get<bool>();
}

Slot<std::optional<std::vector<std::uint64_t>>> optional_u64_list(const Invoke& call,
                                                                  std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<std::vector<std::uint64_t>>();
  const auto& list = **value;
  if (!list.is_array()) return std::unexpected(invalid(call, key, wrong_type(list, "a sequence")));
  std::vector<std::uint64_t> numbers;
  numbers.reserve(list.size());
  for (const auto& element : list) {
    // The JSON parser stores non-negative integers as unsigned, so only negative integers reach
    // the second branch: [1, -2] fails with "invalid value: integer `-2`, expected u64". Floats
    // such as 1.0, strings and other values get the invalid-type text instead.
    if (element.is_number_unsigned()) {
      numbers.push_back(element.get<std::uint64_t>());
    } else if (element.is_number_integer()) {
      return std::unexpected(
          invalid(call, key, "invalid value: " + describe_value(element) + ", expected u64"));
    } else {
      return std::unexpected(invalid(call, key, wrong_type(element, "u64")));
    }
  }
  return numbers;
}

Slot<nlohmann::json> required_value(const Invoke& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr) return std::unexpected(missing(call, key));
  return copy_json(**value);
}

}  // namespace shell::args
