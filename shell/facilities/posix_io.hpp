// File descriptors and their errors, as the facilities use them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace shell {

// "<system message> (os error <code>)".
std::string os_error(int code);

// Writes all `length` bytes, again after EINTR; false with errno set otherwise.
bool write_all(int fd, const void* data, std::size_t length);

// The whole content of a regular file of at most `limit` bytes, opened
// without blocking (a FIFO in its place cannot hang the caller) and read no
// further than the limit (a device cannot make it read without end).
// Errors: the system's error text ("... (os error 2)" for a missing file),
// "Not a regular file", or "File is larger than 1 MiB" (naming `limit`).
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& file,
                                                          std::size_t limit);

// Owns one file descriptor and closes it when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace shell
