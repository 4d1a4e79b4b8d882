// State of the tray and the quit flow; all atomics, no lock.
#pragma once

#include <atomic>
#include <cstddef>

namespace korvo {

struct LocalTrayState {
  std::atomic<std::size_t> stopping{0};
  std::atomic<bool> quit_requested{false};
  std::atomic<bool> exit_allowed{false};
};

}  // namespace korvo
