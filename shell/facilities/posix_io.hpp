// File descriptors and their errors, as the facilities use them.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <utility>

namespace shell {

// "<system message> (os error <code>)".
std::string os_error(int code);

// Writes all `length` bytes, again after EINTR; false with errno set otherwise.
bool write_all(int fd, const void* data, std::size_t length);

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
