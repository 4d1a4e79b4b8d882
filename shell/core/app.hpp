// Assembling and running the application: builder, build, run loop.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/core/app_handle.hpp"
#include "shell/core/backend.hpp"
#include "shell/core/facility.hpp"

namespace shell {

class Invoke;

using InvokeHandler = std::function<bool(Invoke&)>;
using SetupHook = std::function<Outcome(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
using BackendFactory = std::function<std::expected<std::unique_ptr<Backend>, std::string>()>;

struct BuildFailure {
  std::string message;
  // Set when a facility ended the process during the build (a second
  // launch that handed over): end quietly with this code.
  std::optional<int> end_with_code;
};

class App {
 public:
  // Runs the event loop on the calling thread until the exit; returns the
  // exit code. On the ready event the set-up hook runs first; its failure
  // ends the loop and is returned as the error.
  std::expected<int, std::string> run(RunEventHandler on_run_event);
  const AppHandle& handle() const { return handle_; }

 private:
  friend class AppBuilder;
  explicit App(AppHandle handle) : handle_(std::move(handle)) {}
  AppHandle handle_;
};

class AppBuilder {
 public:
  AppBuilder();

  // Registers a managed state; a second state of the same type is refused.
  template <class T>
  Outcome manage(std::shared_ptr<T> state) {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(state)));
  }
  void invoke_handler(InvokeHandler handler);
  void facility(std::unique_ptr<Facility> facility);
  void setup(SetupHook hook);
  void args(std::vector<std::string> argv);

  // Initialises the facilities in registration order, then creates the backend.
  std::expected<App, BuildFailure> build(AppContext context, BackendFactory backend);

 private:
  Outcome manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<AppCore> core_;
};

}  // namespace shell
