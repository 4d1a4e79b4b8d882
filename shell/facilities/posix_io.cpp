#include "shell/facilities/posix_io.hpp"

#include <cerrno>
#include <system_error>

namespace shell {

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

bool write_all(int fd, const void* data, std::size_t length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t written = ::write(fd, at, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace shell
