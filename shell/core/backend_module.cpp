#include "shell/core/backend_module.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shell/core/build_identity.hpp"

namespace shell {

namespace {
constexpr char kModuleName[] = "libshell_gtk.so";
constexpr char kFactory[] = "shell_create_gtk_backend";
// Far more than "<version>+<id>" needs; a longer text is not an identity.
constexpr std::size_t kMaxIdentity = 128;

// The module's text goes into a message: keep it to printable ASCII.
std::string printable(const char* text, std::size_t size) {
  std::string out(text, size);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}
}  // namespace

std::filesystem::path backend_module_path() {
  if (const char* chosen = std::getenv("KORVO_SHELL_MODULE"); chosen && *chosen) return chosen;
  std::error_code failed;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", failed);
  if (failed) return kModuleName;
  return exe.parent_path() / kModuleName;
}

std::expected<void, std::string> check_module_identity(const std::filesystem::path& module,
                                                       const void* exported,
                                                       std::string_view ours) {
  const char* text = exported ? *static_cast<const char* const*>(exported) : nullptr;
  if (!text) {
    return std::unexpected("the window backend module " + module.string() +
                           " carries no build identity; this program is build " +
                           std::string(ours));
  }
  const std::size_t size = strnlen(text, kMaxIdentity + 1);
  if (size > kMaxIdentity) {
    return std::unexpected("the window backend module " + module.string() +
                           " carries an unreadable build identity; this program is build " +
                           std::string(ours));
  }
  if (std::string_view(text, size) != ours) {
    return std::unexpected("the window backend module " + module.string() + " is build " +
                           printable(text, size) + ", but this program is build " +
                           std::string(ours) + "; both must come from the same build");
  }
  return {};
}

std::expected<std::unique_ptr<Backend>, std::string> load_backend_module(
    const std::filesystem::path& module) {
  dlerror();
  // Never closed: the backend's code must outlive every object it made.
  // Lazy: binding every entry of the toolkit's libraries up front costs more
  // than the rest of the start before the engine's processes are spawned.
  // The module itself is linked to bind at load, so that a library lacking
  // one of its functions still fails here rather than at the first call.
  void* library = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!library) {
    const char* why = dlerror();
    return std::unexpected("the window backend could not be loaded: " +
                           std::string(why ? why : module.string()));
  }
  // Nothing of a module from another build is called: its Backend may differ.
  if (auto same = check_module_identity(module, dlsym(library, SHELL_MODULE_IDENTITY_SYMBOL),
                                        build_identity().text());
      !same) {
    return std::unexpected(same.error());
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
