// Runs a local command's body on the blocking pool and turns its outcome
// into the reply. Include only from .cpp files: it brings Asio.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "shell/core/invoke.hpp"
#include "shell/core/task.hpp"

namespace korvo {

// The body's own reply; when it ends by an exception, the failed-task text
// naming `task`, or `failure_reply` when one is given. Like shell::blocking it
// takes a named body and moves from it (g++ 12 destroys a lambda temporary of
// a co_await expression twice).
template <class Body>
shell::Task<shell::Reply> hand_off(shell::AppHandle app, std::string task, Body& body,
                                   std::optional<std::string> failure_reply = std::nullopt) {
  auto ended = co_await shell::blocking(app, std::move(task), body);
  if (!ended) {
    co_return std::unexpected(failure_reply ? std::move(*failure_reply) : std::move(ended.error()));
  }
  co_return std::move(*ended);
}

}  // namespace korvo
