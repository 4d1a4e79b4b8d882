// Every argument slot on any JSON arguments a page could send.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/core/args.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Limits are 65536 bytes of text and a nesting depth of 32; input that does not read as JSON
  // within them is skipped.
  auto args = shell::read_json(text, {std::size_t{1} << 16, 32});
  if (!args) return 0;
  // The call has a null app handle and a reply that is dropped, so only the argument readers are
  // exercised.
  shell::Invoke call(shell::AppHandle(nullptr), "fuzz_command", std::move(*args), false, "main",
                     "main", shell::PageContext{}, {}, [](shell::Reply) {});
  // Every reader is tried on every key whatever the stored type, so missing keys, type mismatches
  // and the empty key all get reached.
  for (std::string_view key : {"a", "path", "url", "ids", ""}) {
    (void)shell::args::required_string(call, key);
    (void)shell::args::optional_string(call, key);
    (void)shell::args::required_bool(call, key);
    (void)shell::args::optional_bool(call, key);
    (void)shell::args::optional_u64_list(call, key);
    (void)shell::args::required_value(call, key);
  }
  (void)shell::args::describe_value(call.args());
  return 0;
}
