// Loading the platform backend from its shared module at run time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "shell/core/backend.hpp"

namespace shell {

// $KORVO_SHELL_MODULE when set, else "libshell_gtk.so" beside the running
// executable.
std::filesystem::path backend_module_path();

// Opens the module and creates its backend through the exported
// `shell_create_gtk_backend`. The module stays loaded for the process.
std::expected<std::unique_ptr<Backend>, std::string> load_backend_module(
    const std::filesystem::path& module);

}  // namespace shell
