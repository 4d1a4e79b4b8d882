// Managed state of the desktop sign-in.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace korvo {

struct AuthState {
  std::mutex lock;
  std::optional<std::string> pending_verifier;  // 64 lower-case hex characters
};

}  // namespace korvo
