// Any bytes as a second launch's hand-over message; what decodes encodes to
// a message that decodes to the same hand-over.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/facilities/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shell::single_instance::decode(text);
  if (!message) return 0;
  auto again = shell::single_instance::decode(shell::single_instance::encode(*message));
  if (!again || *again != *message) std::abort();
  return 0;
}
