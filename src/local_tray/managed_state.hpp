// Lookup of the managed states that start-up registers before the shell runs.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "shell/core/app_handle.hpp"

namespace korvo {

// Start-up registers every state before the first window opens, so a missing
// one is a wiring fault that must not be papered over.
template <class T>
T& managed_state(const shell::AppHandle& app) {
  T* state = app.try_state<T>();
  if (state == nullptr) {
    std::fprintf(stderr, "managed state %s is not registered\n", typeid(T).name());
    std::abort();
  }
  return *state;
}

}  // namespace korvo
