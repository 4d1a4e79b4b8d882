// Run-time state of local execution; nothing of it is ever written to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "shell/core/poisonable_mutex.hpp"
#include "src/local_runner/runner_process.hpp"

namespace shell {
class AppHandle;
}  // namespace shell

namespace korvo {

struct FolderSelection {
  std::string selection;             // 64 lower-case hex characters
  std::vector<std::string> folders;  // in the order chosen
};

using SetupLock = shell::PoisonableMutex<>;
using RunnerMap = std::map<std::string, RunnerProcess>;

struct LocalRunnerShared {
  shell::PoisonableMutex<RunnerMap> runners{"Local runner state is unavailable"};
  shell::PoisonableMutex<std::set<std::string>> background{
      "Local background activity is unavailable"};
  std::atomic<bool> quitting{false};
};

struct LocalRunnerState {
  std::shared_ptr<LocalRunnerShared> shared = std::make_shared<LocalRunnerShared>();
  std::shared_ptr<SetupLock> setup = std::make_shared<SetupLock>("Local setup is unavailable");
  shell::PoisonableMutex<std::map<std::string, FolderSelection>> folder_selections{
      "Folder selection unavailable"};
};

// Starts the local start-up work on the blocking pool, detached.
void spawn_startup_task(const shell::AppHandle& app);

}  // namespace korvo
