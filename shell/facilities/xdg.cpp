/*
 * Resolves per-user XDG directories from the environment, and replaces whole files by writing a
 * temporary file beside the target and renaming it over the target. Each write first registers its
 * temporary name in a process-wide set and only then sweeps leftovers of earlier interrupted
 * writes. The sweep therefore skips names this process is still writing, and also those whose
 * owning process still exists. A guard removes the name from the set on every return. Reading
 * treats a missing file as an empty result rather than an error.
 */
#include "shell/facilities/xdg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include "shell/facilities/posix_io.hpp"

namespace shell::xdg {
namespace {

// Only an absolute value counts: an unset, empty or relative variable gives nothing, so a value
// such as "cfg" is ignored rather than taken relative to the working directory.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

// Example: with XDG_DATA_HOME unset and HOME=/home/u, data_home gives /home/u/.local/share. A
// relative HOME counts as unset and yields the error text.
std::expected<std::filesystem::path, std::string> home_based(const char* variable,
                                                             const char* below_home) {
  if (auto set = absolute_env(variable)) return *set;
  if (auto home = absolute_env("HOME")) return *home / below_home;
  return std::unexpected(std::string("neither ") + variable + " nor HOME is set");
}

// Temporary files this process is writing now, which no clean-up may take.
struct InFlight {
  // Taken both by writers, when they register and unregister a name, and by the sweep, when it
  // checks one.
  std::mutex lock;
  // Full temporary paths as strings, compared with the full paths of directory entries.
  std::set<std::string> temps;
};

// Never destroyed: a write on a pool thread may still be landing as the
// process exits.
InFlight& in_flight() {
  static auto* writes = new InFlight;
  return *writes;
}

// "<pid>-<n>" of a temporary file name; nothing for any other name.
std::optional<pid_t> temp_owner(std::string_view suffix) {
  auto dash = suffix.find('-');
  // Rejects a missing, leading or trailing dash, so "-7", "42-" and "42" all give nothing.
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == suffix.size()) return {};
  auto digits = [](std::string_view text) {
    return text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Both halves must be all digits, so "1-2-3" fails because "2-3" is not. The part after the dash
  // is checked but never parsed.
  if (!digits(suffix.substr(0, dash)) || !digits(suffix.substr(dash + 1))) return {};
  pid_t pid = 0;
  // A pid too large for pid_t makes from_chars fail, and zero is refused, so "0-1" gives nothing
  // while "1234-7" gives 1234.
  auto [end, failed] = std::from_chars(suffix.data(), suffix.data() + dash, pid);
  if (failed != std::errc() || pid <= 0) return {};
  return pid;
}

// Removes what an interrupted write of `path` left: its temporary files of
// our own naming, unless a live process (or this one) is writing them now.
void remove_stale_temps(const std::filesystem::path& path) {
  // For a path named "state.json" the prefix is "state.json.tmp-", and the rest of each matching
  // name must parse as pid-counter.
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  // A directory that cannot be read, or an error part-way through iteration, ends the sweep
  // silently; leftovers stay until a later write.
  std::filesystem::directory_iterator it(path.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    auto owner = temp_owner(std::string_view(name).substr(prefix.size()));
    if (!owner) continue;
    // This process's own temps are skipped only while they are registered, so one left by an
    // earlier failed call of this process is removed.
    if (*owner == ::getpid()) {
      std::lock_guard held(in_flight().lock);
      if (in_flight().temps.contains(it->path().string())) continue;
    } else if (::kill(*owner, 0) == 0 || errno != ESRCH) {
      continue;
    }
    ::unlink(it->path().c_str());
  }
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
  // Directories that already exist give no error; only a failure to create the chain is reported.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) {
    return std::unexpected("failed to create " + path.parent_path().string() + ": " +
                           os_error(ec.value()));
  }
  // Unique per process and call, so that concurrent writers never share one.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // Gives names like "state.json.tmp-1234-0", then "-1" on the next call. Being in the same
  // directory keeps the final rename on one filesystem.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  {
    // Registered before the sweep below, so the sweep cannot remove this call's own name, even
    // though the file is only created afterwards.
    std::lock_guard held(in_flight().lock);
    in_flight().temps.insert(temp.string());
  }
  // Its destructor unregisters the name on every return path, whether the write succeeds or fails.
  struct Landed {
    std::string temp;
    ~Landed() {
      std::lock_guard held(in_flight().lock);
      in_flight().temps.erase(temp);
    }
  } landed{temp.string()};
  remove_stale_temps(path);

  // Every failure after registration removes the partial temp. The callers capture errno before
  // close can overwrite it.
  auto fail = [&](const char* step, int code) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected(std::string("failed to ") + step + " " + path.string() + ": " +
                           os_error(code));
  };

  // O_EXCL refuses to reuse an existing file at the temp name, so a leftover at that name makes
  // the write fail instead of being written through.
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
  // rename replaces path in one step, so readers see either the old content or the new.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("replace", errno);
  return {};
}

std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                 std::size_t limit) {
  auto text = read_regular_file(path, limit);
  if (text) return std::optional<std::string>(std::move(*text));
  // Absence is recognised by comparing the error text with the ENOENT text; a match returns an
  // empty optional instead of an error.
  if (text.error() == os_error(ENOENT)) return std::optional<std::string>();
  return std::unexpected("failed to read " + path.string() + ": " + text.error());
}

}  // namespace shell::xdg
