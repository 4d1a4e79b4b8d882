#include "shell/facilities/updater_install.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace shell {
namespace {

std::string os_error(int code) {
  return std::system_category().message(code) + " (os error " + std::to_string(code) + ")";
}

class TempFile {
 public:
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd_ = -1;
  std::string path_;  // cleared once renamed into place
};

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& target,
                                                         std::span<const std::uint8_t> contents) {
  const auto fail = [&](int code) {
    return std::unexpected("cannot replace " + target.string() + ": " + os_error(code));
  };

  // The link's target is what runs, so that is the file to replace.
  std::error_code ignored;
  const std::filesystem::path real = std::filesystem::canonical(target, ignored);
  const std::filesystem::path& path = real.empty() ? target : real;

  struct stat old_file {};
  if (::stat(path.c_str(), &old_file) != 0) return fail(errno);
  if (!S_ISREG(old_file.st_mode)) return fail(S_ISDIR(old_file.st_mode) ? EISDIR : EINVAL);

  TempFile temp;
  std::string pattern =
      (path.parent_path() / ("." + path.filename().string() + ".update-XXXXXX")).string();
  temp.fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (temp.fd_ < 0) return fail(errno);
  temp.path_ = pattern;

  if (!write_all(temp.fd_, contents)) return fail(errno);
  if (::fchmod(temp.fd_, old_file.st_mode & 07777) != 0) return fail(errno);
  if (::fsync(temp.fd_) != 0) return fail(errno);
  const int fd = temp.fd_;
  temp.fd_ = -1;
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp.path_.c_str(), path.c_str()) != 0) return fail(errno);
  temp.path_.clear();

  // Makes the rename itself durable; the new file is in place either way.
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace shell
