// Filling a command's argument slots from a call, with the exact texts the
// page receives when a slot fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/invoke.hpp"

namespace shell::args {

template <class T>
using Slot = std::expected<T, std::string>;

Slot<std::string> required_string(const Invoke& call, std::string_view key);
Slot<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key);
Slot<bool> required_bool(const Invoke& call, std::string_view key);
Slot<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key);
Slot<std::optional<std::vector<std::uint64_t>>> optional_u64_list(const Invoke& call,
                                                                  std::string_view key);
// Any JSON value, null included; only absence fails.
Slot<nlohmann::json> required_value(const Invoke& call, std::string_view key);

// The managed state of type T, or the "state not managed" text.
template <class T>
Slot<T*> state(const Invoke& call) {
  if (T* found = call.app().try_state<T>()) return found;
  return std::unexpected("state not managed for field `state` on command `" + call.command() +
                         "`. You must call `.manage()` before using this command");
}

// How a JSON reader names a value it did not expect: "integer `42`", "map".
std::string describe_value(const nlohmann::json& value);

}  // namespace shell::args
