// The program's single page-command dispatcher.
#pragma once

#include <optional>
#include <string_view>

#include "shell/core/invoke.hpp"

namespace korvo {

// True when the command name is one of the program's; the reply is then its
// business (inline commands may reply later, tasks reply when they end).
bool invoke_handler(shell::Invoke& call);

enum class CommandRun { inline_on_event_loop, task };

// How the dispatcher runs a command; nothing for a name it does not know.
std::optional<CommandRun> command_run(std::string_view name);

}  // namespace korvo
