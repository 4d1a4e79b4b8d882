#include "src/local_runner/local_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "src/lib/shared.hpp"

namespace korvo {

namespace {

std::string too_large_text(std::size_t limit) {
  if (limit % (1024 * 1024) == 0) {
    return "File is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB";
  }
  return "File is larger than " + std::to_string(limit) + " bytes";
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, std::string> read_local_file(const std::filesystem::path& file,
                                                        std::size_t limit) {
  // Non-blocking open so that a FIFO put in place of the file cannot hang us.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(os_error_text(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected("Not a regular file");
  if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > limit) {
    return std::unexpected(too_large_text(limit));
  }

  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      // The file grew after fstat, or reports no size; keep one byte spare so
      // that crossing the limit shows.
      if (content.size() > limit) return std::unexpected(too_large_text(limit));
      content.resize(std::min(limit + 1, std::max<std::size_t>(content.size() * 2, 4096)));
    }
    const ssize_t got = ::read(fd.get(), content.data() + used, content.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used > limit) return std::unexpected(too_large_text(limit));
  }
  content.resize(used);
  return content;
}

std::expected<nlohmann::json, std::string> read_json_file(const std::filesystem::path& file) {
  auto content = read_local_file(file);
  if (!content) return std::unexpected(std::move(content.error()));
  return parse_json(*content);
}

}  // namespace korvo
