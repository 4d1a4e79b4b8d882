#include "shell/core/backend_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <system_error>

namespace shell {

namespace {
constexpr char kModuleName[] = "libshell_gtk.so";
constexpr char kFactory[] = "shell_create_gtk_backend";
}  // namespace

std::filesystem::path backend_module_path() {
  if (const char* chosen = std::getenv("KORVO_SHELL_MODULE"); chosen && *chosen) return chosen;
  std::error_code failed;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return kModuleName;
  return exe.parent_path() / kModuleName;
}

std::expected<std::unique_ptr<Backend>, std::string> load_backend_module(
    const std::filesystem::path& module) {
  dlerror();
  // Never closed: the backend's code must outlive every object it made.
  void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return std::unexpected("the window backend could not be loaded: " +
                           std::string(why ? why : module.string()));
  }
  using Factory = Backend* (*)();
  auto factory = reinterpret_cast<Factory>(dlsym(library, kFactory));
  if (!factory) {
    return std::unexpected("the window backend " + module.string() + " has no " + kFactory);
  }
  Backend* backend = factory();
  if (!backend) {
    return std::unexpected("the window backend could not start: cannot open display " +
                           std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : ""));
  }
  return std::unique_ptr<Backend>(backend);
}

}  // namespace shell
