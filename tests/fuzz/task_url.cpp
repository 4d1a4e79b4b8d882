// Any text as a notification's task path, against the built-in base and a
// base given on the input's first line; a valid path makes a launch URL
// whose "path" comes back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/notifications/task_url.hpp"
#include "url/url.hpp"

namespace {

void check_launch_url(std::string_view path) {
  auto launch = url::parse(korvo::notification_launch_url(std::string(path)));
  if (!launch || launch->scheme != korvo::NOTIFICATION_SCHEME) std::abort();
  for (const auto& [key, value] : url::parse_form(launch->query.value_or(""))) {
    if (key == "path" && value != path) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto newline = text.find('\n');
  std::string_view path = newline == std::string_view::npos ? text : text.substr(newline + 1);
  std::string_view base =
      newline == std::string_view::npos ? "https://staging.korvo.example" : text.substr(0, newline);
  if (korvo::is_valid_task_path(path)) check_launch_url(path);
  (void)korvo::notification_task_url(base, path);
  (void)korvo::notification_launch_url(std::nullopt);
  return 0;
}
