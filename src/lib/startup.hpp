// The road from the process entry to the running shell.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "shell/core/app.hpp"

namespace korvo {

// Registers states, the dispatcher, the facilities and the set-up hook,
// builds the context on its own thread and builds the application.
std::expected<shell::App, shell::BuildFailure> build_app(std::vector<std::string> args,
                                                         shell::BackendFactory backend);

// The set-up hook, run once on the main thread when the loop is ready.
shell::Outcome setup_app(const shell::AppHandle& app);

// Builds and runs the shell with the process's own arguments; never returns.
[[noreturn]] void run();

}  // namespace korvo
