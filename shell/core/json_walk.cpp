/*
 * Copies and writes a JSON tree with an explicit stack of Level records instead of recursion, so
 * nesting depth is bounded by heap memory, not the thread's stack. Both walks go depth first: the
 * top Level holds the container being visited and an iterator to its next child. A child container
 * is pushed when it is reached and popped once its iterator hits the end.
 */
#include "shell/core/json_walk.hpp"

#include <vector>

namespace shell {
namespace {

using Json = nlohmann::json;

// An empty container of the kind of `value`, or a copy of a scalar.
Json shallow(const Json& value) {
  if (value.is_object()) return Json::object();
  if (value.is_array()) {
    Json array = Json::array();
    // Reserving the source's size lets copy_json push every child without the array regrowing.
    array.get_ref<Json::array_t&>().reserve(value.size());
    return array;
  }
  return value;
}

}  // namespace

// Each Level pairs a source container with its destination slot. A child is first written as
// shallow(child); if it is a container, its own Level then fills that fresh slot.
Json copy_json(const Json& value) {
  struct Level {
    const Json* from;
    Json::const_iterator next;
    Json* to;
  };
  Json result = shallow(value);
  if (!value.is_object() && !value.is_array()) return result;
  std::vector<Level> levels{{&value, value.cbegin(), &result}};
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next == top.from->cend()) {
      levels.pop_back();
      continue;
    }
    const Json& child = *top.next;
    Json* slot = nullptr;
    if (top.from->is_object()) {
      slot = &((*top.to)[top.next.key()] = shallow(child));
    } else {
      top.to->push_back(shallow(child));
      slot = &top.to->back();
    }
    ++top.next;  // before the push, which may move `top`
    if (child.is_object() || child.is_array()) levels.push_back({&child, child.cbegin(), slot});
  }
  return result;
}

std::string write_json(const Json& value, bool ascii) {
  struct Level {
    const Json* container;
    Json::const_iterator next;
  };
  std::string out;
  std::vector<Level> levels;
  const auto scalar = [&](const Json& item) {
    out += item.dump(-1, ' ', ascii, Json::error_handler_t::replace);
  };
  const auto open = [&](const Json& item) {
    if (item.is_object() || item.is_array()) {
      out += item.is_object() ? '{' : '[';
      levels.push_back({&item, item.cbegin()});
    } else {
      scalar(item);
    }
  };
  open(value);
  while (!levels.empty()) {
    Level& top = levels.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_object() ? '}' : ']';
      levels.pop_back();
      continue;
    }
    // top.next has already moved past each written child, so it equals cbegin only before the
    // first child, and no comma leads.
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {
      scalar(Json(top.next.key()));
      out += ':';
    }
    const Json& child = *top.next;
    ++top.next;  // before open(), which may grow the stack
    open(child);
  }
  return out;
}

}  // namespace shell
