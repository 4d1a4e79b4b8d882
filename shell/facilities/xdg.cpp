#include "shell/facilities/xdg.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "shell/facilities/posix_io.hpp"

namespace shell::xdg {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::expected<std::filesystem::path, std::string> home_based(const char* variable,
                                                             const char* below_home) {
  if (auto set = absolute_env(variable)) return *set;
  if (auto home = absolute_env("HOME")) return *home / below_home;
  return std::unexpected(std::string("neither ") + variable + " nor HOME is set");
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_home() {
  return home_based("XDG_CONFIG_HOME", ".config");
}

std::expected<std::filesystem::path, std::string> data_home() {
  return home_based("XDG_DATA_HOME", ".local/share");
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, bool flush) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected("failed to create " + path.parent_path().string() + ": " +
                           os_error(ec.value()));
  }
  // Unique per process and call, so that concurrent writers never share one.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  auto fail = [&](const char* step, int code) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::string("failed to ") + step + " " + path.string() + ": " +
                           os_error(code));
  };

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail("write", errno);
  if (!write_all(fd, content.data(), content.size())) {
    int code = errno;
    ::close(fd);
    return fail("write", code);
  }
  if (flush && ::fsync(fd) != 0) {
    int code = errno;
    ::close(fd);
    return fail("write", code);
  }
  if (::close(fd) != 0) return fail("write", errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace", errno);
  return {};
}

std::expected<std::optional<std::string>, std::string> read_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected("failed to read " + path.string() + ": " + os_error(errno));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected("failed to read " + path.string() + ": " + os_error(code));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

}  // namespace shell::xdg
