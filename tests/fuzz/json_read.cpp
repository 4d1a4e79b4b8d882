// The bounded JSON reader on any text; what it accepts, the compact writer
// writes back as text that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/core/json.hpp"
#include "src/lib/shared.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr shell::JsonLimits limits{std::size_t{1} << 16, 32};
  auto value = shell::read_json(text, limits);
  if (!value) return 0;
  if (shell::json_depth(*value, limits.max_depth + 1) > limits.max_depth) std::abort();
  const std::string compact = korvo::compact_json(*value);
  auto again = shell::read_json(compact, {compact.size(), limits.max_depth});
  if (!again || *again != *value || korvo::compact_json(*again) != compact) std::abort();
  return 0;
}
