#include "shell/core/app_handle.hpp"
#include "shell/core/runtime.hpp"
#include "src/local_runner/state.hpp"

namespace korvo {

namespace {

// Nothing to start on this build; the handle is released on return.
void run_startup_task(shell::AppHandle app) { (void)app; }

}  // namespace

void spawn_startup_task(const shell::AppHandle& app) {
  app.runtime().submit_blocking([app] { run_startup_task(app); });
}

}  // namespace korvo
