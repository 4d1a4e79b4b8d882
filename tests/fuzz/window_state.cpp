// Any bytes as the window-state file; what it reads writes back as a file
// that reads the same, and every record plans a restore and a save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/facilities/window_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ws = shell::window_state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ws::Records records = ws::parse(text);
  if (ws::parse(ws::serialize(records)) != records) std::abort();
  const std::vector<shell::Monitor> monitors = {{.x = 0, .y = 0, .width = 1920, .height = 1080}};
  for (const auto& [label, record] : records) {
    shell::WindowGeometry current{};
    (void)ws::plan_restore(current, record, ws::ALL, monitors);
    (void)ws::plan_save(record, current, record.visible, false, ws::ALL);
  }
  return 0;
}
