/*
 * Produces error texts, complete writes and bounded reads of regular files on raw file
 * descriptors. read_regular_file checks the file type by path before opening and again by
 * descriptor after opening. It reads into a buffer sized from fstat plus one spare byte and grows
 * it to at most limit + 1 bytes. A size that changed after fstat, or a file reporting none,
 * therefore still ends either at end of file or in the size refusal. Failures come back as text
 * built by os_error.
 */
#include "shell/facilities/posix_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

namespace shell {
namespace {

// Whole MiB limits are named in MiB and other limits in bytes. For example, 1048576 gives "File is
// larger than 1 MiB" and 1000 gives "File is larger than 1000 bytes".
std::string too_large_text(std::size_t limit) {
  if (limit % (1024 * 1024) == 0) {
    return "File is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB";
  }
  return "File is larger than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

bool write_all(int fd, const void* data, std::size_t length) {
  const auto* at = static_cast<const char*>(data);
  while (length > 0) {
    // write may take fewer bytes than asked, so the loop advances past what was written and sends
    // the rest.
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

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& file,
                                                          std::size_t limit) {
  const auto not_regular = [](const struct stat& info) -> std::optional<std::string> {
    if (S_ISDIR(info.st_mode)) return os_error(EISDIR);
    if (!S_ISREG(info.st_mode)) return std::string("Not a regular file");
    return std::nullopt;
  };
  struct stat info {};
  // A device is not even opened, as opening one can act on it; what is
  // opened is checked again, for it may have been replaced meanwhile.
  if (::stat(file.c_str(), &info) == 0) {
    if (auto refused = not_regular(info)) return std::unexpected(std::move(*refused));
  }
  // O_NONBLOCK keeps the open from waiting for a FIFO's writer. O_NOCTTY keeps a terminal from
  // becoming the controlling terminal.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error(errno));
  if (auto refused = not_regular(info)) return std::unexpected(std::move(*refused));
  // A size of 0 skips this check, because some files report 0. The read loop enforces the limit
  // for them.
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return std::unexpected(too_large_text(limit));
  }

  std::string content;
  // The spare byte means end of file is seen as a read returning 0 while the buffer still has
  // room. For example, a 10-byte file gets 11 bytes, reads 10, then reads 0, and is trimmed back
  // to 10.
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // The file grew after fstat, or reports no size; keep one byte spare so
      // that crossing the limit shows.
      if (content.size() > limit) return std::unexpected(too_large_text(limit));
      // The buffer doubles, to at least 4096 bytes, but never past limit + 1. For example, a file
      // reporting size 0 starts with 1 byte and grows to 4096, then 8192, and so on.
      content.resize(std::min(limit + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd.get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    // Reading stops as soon as more than `limit` bytes have arrived.
    if (used > limit) return std::unexpected(too_large_text(limit));
  }
  content.resize(used);
  return content;
}

}  // namespace shell
