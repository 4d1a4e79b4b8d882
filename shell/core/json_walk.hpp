// Copying and writing JSON values without recursion, so that a value as
// deep as outside input may be does not exhaust a thread's stack.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace shell {

// A copy of `value`, equal to it.
nlohmann::json copy_json(const nlohmann::json& value);

// The text of value.dump(-1, ' ', ascii, replace): keys in the object's
// order, an invalid UTF-8 byte written as U+FFFD.
std::string write_json(const nlohmann::json& value, bool ascii = false);

}  // namespace shell
