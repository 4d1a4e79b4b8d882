// Loading the platform backend from its shared module at run time.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "shell/core/backend.hpp"

namespace shell {

// $KORVO_SHELL_MODULE when set, else "libshell_gtk.so" beside the running
// executable, the symbolic links it was started through resolved.
std::filesystem::path backend_module_path();

// Accepts a module only of this program's own build: `exported` is the
// address of the module's identity symbol, null when it has none.
std::expected<void, std::string> check_module_identity(const std::filesystem::path& module,
                                                       const void* exported, std::string_view ours);

// Opens the module, checks its build identity against this program's, and only
// then creates its backend through the exported `shell_create_gtk_backend`.
// The module stays loaded for the process.
std::expected<std::unique_ptr<Backend>, std::string> load_backend_module(
    const std::filesystem::path& module);

}  // namespace shell
