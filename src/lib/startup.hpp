// The road from the process entry to the running shell.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "shell/core/app.hpp"

namespace korvo {

// Registers states, the dispatcher, the facilities and the set-up hook,
// builds the context on its own thread and builds the application.
// `adjust_context`, for tests, changes the embedded context before the build.
std::expected<shell::App, shell::BuildFailure> build_app(
    std::vector<std::string> args, shell::BackendFactory backend,
    std::function<void(shell::AppContext&)> adjust_context = {});

// The set-up hook, run once on the main thread when the loop is ready.
shell::Outcome setup_app(const shell::AppHandle& app);

// Builds and runs the shell with the process's own arguments; never returns.
[[noreturn]] void run();

}  // namespace korvo
