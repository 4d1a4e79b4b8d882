// The program's single page-command dispatcher.
#pragma once

#include "shell/core/invoke.hpp"

namespace korvo {

// True when the command name is one of the program's; the reply is then its
// business (inline commands may reply later, tasks reply when they end).
bool invoke_handler(shell::Invoke& call);

}  // namespace korvo
