/*
 * Finds an install made of one directory per build plus a "current" symlink, and provides the
 * unnamed download file and the read-only mapping used to hold and read an archive. Then it
 * installs a verified UpdateArchive into that install. find_install_root or open_install_root
 * yields an InstallRoot, which install_update re-reads under an flock on the install directory
 * before writing anything. The new build is written to "<id>.partial", renamed to "<id>", and
 * taken into use by renaming "current.new" over "current". An Undo guard removes the partial
 * directory, the build and the new link on any failure before that switch.
 */
#include "shell/facilities/updater/updater_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/updater/updater_version.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

// These are names inside the install directory: the live link, and the link built beside it before
// it is renamed over the live one.
constexpr std::string_view CURRENT = "current";
constexpr std::string_view CURRENT_NEW = "current.new";

// Makes a directory's entries (creations, renames) durable. It returns 0 or the errno of open or
// fsync, and it closes the descriptor either way.
int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// 0 or errno.
int write_member(const fs::path& path, std::span<const std::uint8_t> contents, mode_t mode) {
  // O_EXCL refuses an existing file, which cannot occur inside the freshly made partial directory.
  // The file stays 0600 while it is written, and fchmod gives it its final mode before fsync.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (!write_all(fd, contents.data(), contents.size()) || ::fchmod(fd, mode) != 0 ||
      ::fsync(fd) != 0)
    error = errno;
  // close is always called, but its errno is reported only when no earlier step failed.
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// These are the permission-style errors meaning this user cannot write the install; they are
// reported with the plain sentence from unwritable rather than a raw errno.
bool not_writable(int code) { return code == EACCES || code == EPERM || code == EROFS; }

std::string unwritable(const fs::path& dir, int code) {
  return "the install in " + dir.string() + " cannot be written by this user (" + os_error(code) +
         ")";
}

// Held until it goes; the kernel lets go of it when the process ends.
std::expected<Fd, std::string> lock_install(const fs::path& dir) {
  // The lock is taken on the directory itself, so every updater of one install contends on the
  // same inode.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::unexpected("cannot open the install in " + dir.string() + ": " + os_error(errno));
  // LOCK_NB makes a second updater fail at once with EWOULDBLOCK instead of waiting; EINTR only
  // retries.
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return std::unexpected("another process is updating the install in " + dir.string() +
                             "; this pass leaves it to that one");
    }
    return std::unexpected("cannot lock the install in " + dir.string() + ": " + os_error(errno));
  }
  return fd;
}

// The version of the build `build` in the install, read from its executable.
std::expected<SemVer, std::string> build_version(const fs::path& dir, const std::string& build,
                                                 std::string& identity) {
  // identity is an out-parameter, set to the full "<version>+<id>" text only on success, so the
  // caller can name that build in its message.
  const fs::path executable = dir / build / std::string(UPDATE_EXECUTABLE_NAME);
  const auto unknown = [&](const std::string& why) {
    return std::unexpected("cannot tell the version of build " + build + " that " +
                           (dir / CURRENT).string() + " names: " + why);
  };
  // O_NONBLOCK keeps open from hanging on something like a FIFO. The S_ISREG check then refuses
  // anything but a regular file before it is mapped.
  Fd fd(::open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return unknown(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return unknown(os_error(errno));
  if (!S_ISREG(info.st_mode)) return unknown("it is not a regular file");
  auto mapped = MappedFile::map(fd.get());
  if (!mapped) return unknown(mapped.error());
  // The executable is mapped and scanned for its embedded identity; only the version part is
  // parsed.
  auto found = find_build_identity(mapped->bytes());
  if (!found) return unknown(found.error());
  auto version = parse_semver(found->version);
  if (!version) return unknown(version.error());
  identity = found->text;
  return version;
}

// Reads dir/current and accepts only a one-component target naming an existing directory in dir.
// For example, "abc" passes, while "../x", "/opt/b", "." or ".." are refused. Every error begins
// with problem_prefix.
std::expected<InstallRoot, std::string> root_naming(const fs::path& dir,
                                                    const std::string& problem_prefix) {
  std::error_code error;
  const fs::path link = dir / CURRENT;
  // is_symlink looks at the link itself, so a real directory called "current" is refused.
  if (!fs::is_symlink(link, error)) {
    return std::unexpected(problem_prefix + "there is no \"current\" link in " + dir.string());
  }
  const fs::path target = fs::read_symlink(link, error);
  // has_parent_path is true for any target containing a slash, so the target cannot point outside
  // dir.
  if (error || target.empty() || target.has_parent_path() || target == "." || target == "..") {
    return std::unexpected(problem_prefix + dir.string() +
                           "/current does not name a build directory beside it");
  }
  if (!fs::is_directory(dir / target, error)) {
    return std::unexpected(problem_prefix + dir.string() + "/current names " + target.string() +
                           ", which is not a directory");
  }
  return InstallRoot{dir, target.string()};
}

}  // namespace

// Symlinks are resolved first, so the build is the executable's real parent. For example,
// /P/lib/korvo-staging/abc/korvo-staging gives build "abc" in install /P/lib/korvo-staging.
std::expected<InstallRoot, std::string> find_install_root(const fs::path& executable) {
  std::error_code error;
  const fs::path real = fs::canonical(executable, error);
  if (error) {
    return std::unexpected("cannot find the install of " + executable.string() + ": " +
                           os_error(error.value()));
  }
  const std::string prefix = "cannot update " + real.string() + ": it is not an installed build (";
  const fs::path build = real.parent_path();
  auto root = root_naming(build.parent_path(), prefix);
  // The prefix opens a parenthesis, and this closes it.
  if (!root) return std::unexpected(root.error() + ")");
  if (root->current_build != build.filename().string()) {
    // Most often another process of this user has updated it since this one started.
    return std::unexpected("cannot update " + real.string() +
                           ": it is no longer the installed build (" +
                           build.parent_path().string() + "/current names " + root->current_build +
                           ", not " + build.filename().string() + ")");
  }
  return root;
}

std::expected<InstallRoot, std::string> open_install_root(const fs::path& dir) {
  return root_naming(dir, "cannot update the install in " + dir.string() + ": ");
}

std::expected<void, std::string> refuse_package_install(const InstallRoot& root) {
  const fs::path marker = root.dir / PACKAGE_MARKER_NAME;
  struct stat info {};
  // lstat is used, so even a symlink named like the marker counts as present. Only ENOENT means
  // there is no marker; any other error refuses as well.
  const int code = ::lstat(marker.c_str(), &info) == 0 ? 0 : errno;
  if (code == 0) {
    return std::unexpected("the install in " + root.dir.string() +
                           " belongs to a package, so only the package manager updates it");
  }
  if (code != ENOENT) {
    return std::unexpected("cannot tell whether the install in " + root.dir.string() +
                           " belongs to a package: " + os_error(code));
  }
  return {};
}

std::expected<DownloadFile, std::string> DownloadFile::create(const InstallRoot& root) {
  // mkostemp replaces the six Xs in place, so pattern holds the created name afterwards for
  // unlink.
  std::string pattern = (root.dir / ".download-XXXXXX").string();
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (not_writable(code)) return std::unexpected(unwritable(root.dir, code));
    return std::unexpected("cannot create the download file in " + root.dir.string() + ": " +
                           os_error(code));
  }
  // Unnamed at once, so no end of the process can leave it behind.
  ::unlink(pattern.c_str());
  // Only the descriptor remains. A moved-from DownloadFile holds -1, so only one destructor closes
  // it.
  return DownloadFile(fd);
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<MappedFile, std::string> MappedFile::map(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected("cannot read the download: " + os_error(errno));
  // An empty file yields an empty view without calling mmap, which refuses a zero length.
  if (info.st_size == 0) return MappedFile(nullptr, 0);
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected("cannot read the download: " + os_error(errno));
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::~MappedFile() {
  // A moved-from or empty mapping has null data and is not unmapped.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<void, std::string> install_update(const InstallRoot& found,
                                                const UpdateArchive& archive,
                                                const VersionGate& gate,
                                                const InstallStepHook& on_step) {
  const ArchiveIdentity& carried = archive.identity;
  // These checks run before any lock or write. The archive must carry exactly the offered version,
  // that version must parse, and it must be strictly newer than the running one; an equal version
  // is refused.
  if (carried.version != gate.offered) {
    return std::unexpected("the signed archive carries build " + carried.text + ", not version " +
                           gate.offered + " that the manifest offers");
  }
  const auto version = parse_semver(carried.version);
  if (!version) {
    return std::unexpected("the signed archive carries build " + carried.text +
                           ", whose version is refused: " + version.error());
  }
  if (compare_semver(*version, gate.running) <= 0) {
    return std::unexpected("the signed archive carries version " + carried.version +
                           ", which is not newer than the running version " +
                           semver_text(gate.running));
  }
  // The package marker is checked before locking, so a package-managed install is never locked or
  // written.
  if (auto packaged = refuse_package_install(found); !packaged) return packaged;

  // One update at a time, from reading "current" to the end of the clean-up.
  const auto lock = lock_install(found.dir);
  if (!lock) return std::unexpected(lock.error());
  // "current" is read again under the lock, because another process may have switched it since
  // find_install_root.
  auto reread = open_install_root(found.dir);
  if (!reread) return std::unexpected(reread.error());
  const InstallRoot& root = *reread;
  // No extra check is needed when "current" still names the running build, or already names this
  // archive's build; the second case is refused below as already installed. Otherwise, the build
  // now current must be older: an archive of 1.2.0 against an installed 1.3.0 is refused.
  if (root.current_build != found.current_build && root.current_build != carried.build_id) {
    // Another update went first: go on only past what it installed.
    std::string identity;
    const auto installed = build_version(root.dir, root.current_build, identity);
    if (!installed) return std::unexpected(installed.error());
    if (compare_semver(*version, *installed) <= 0) {
      return std::unexpected("the signed archive carries version " + carried.version +
                             ", which is not newer than build " + identity + " that " +
                             (root.dir / CURRENT).string() + " names");
    }
  }

  const std::string& id = carried.build_id;
  const auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  const auto fail = [&](const std::string& what, int code) {
    if (not_writable(code)) return std::unexpected(unwritable(root.dir, code));
    return std::unexpected("cannot install the update into " + root.dir.string() + ": " + what +
                           ": " + os_error(code));
  };
  if (id == root.current_build) {
    return std::unexpected("the update carries build " + carried.text +
                           ", which is the one installed");
  }

  const fs::path partial = root.dir / (id + ".partial");
  const fs::path build = root.dir / id;
  const fs::path link_new = root.dir / CURRENT_NEW;
  std::error_code error;
  // Left by an install that was interrupted: neither is in use.
  fs::remove_all(partial, error);
  if (error) return fail("cannot remove " + partial.string(), error.value());
  fs::remove_all(build, error);
  if (error) return fail("cannot remove " + build.string(), error.value());
  fs::remove(link_new, error);
  if (error) return fail("cannot remove " + link_new.string(), error.value());

  // Until the switch, a failure takes back everything written.
  struct Undo {
    std::vector<fs::path> paths;
    bool armed = true;
    // The destructor removes every listed path when any earlier return leaves the guard armed. The
    // guard is created after the leftover removals, so it covers only what this pass creates.
    ~Undo() {
      if (!armed) return;
      std::error_code ignored;
      for (const auto& path : paths) fs::remove_all(path, ignored);
    }
  } undo{{partial, build, link_new}};

  if (::mkdir(partial.c_str(), 0755) != 0) {
    const int code = errno;
    return fail("cannot create " + partial.string(), code);
  }
  // mkdir's mode is narrowed by the umask, so chmod sets exactly 0755.
  if (::chmod(partial.c_str(), 0755) != 0) {
    const int code = errno;
    return fail("cannot set up " + partial.string(), code);
  }
  step("directory created");
  if (const int code =
          write_member(partial / std::string(UPDATE_EXECUTABLE_NAME), archive.executable, 0755)) {
    return fail("cannot write " + std::string(UPDATE_EXECUTABLE_NAME), code);
  }
  step("executable written");
  if (const int code =
          write_member(partial / std::string(UPDATE_MODULE_NAME), archive.module, 0644)) {
    return fail("cannot write " + std::string(UPDATE_MODULE_NAME), code);
  }
  step("module written");
  // Syncing the partial directory makes both file entries durable before the rename publishes
  // them.
  if (const int code = sync_directory(partial))
    return fail("cannot sync " + partial.string(), code);
  step("directory synced");
  if (::rename(partial.c_str(), build.c_str()) != 0) {
    const int code = errno;
    return fail("cannot rename " + partial.string(), code);
  }
  step("build renamed");
  // The install directory is synced so the rename to "<id>" is durable before any link points at
  // it.
  if (const int code = sync_directory(root.dir))
    return fail("cannot sync " + root.dir.string(), code);
  step("install synced");
  // The link target is the bare id, relative to the install, which is the form root_naming
  // accepts.
  if (::symlink(id.c_str(), link_new.c_str()) != 0) {
    const int code = errno;
    return fail("cannot create " + link_new.string(), code);
  }
  step("link created");
  // The one switch: before it "current" names the old build, after it the new.
  if (::rename(link_new.c_str(), (root.dir / CURRENT).c_str()) != 0) {
    const int code = errno;
    return fail("cannot switch " + (root.dir / CURRENT).string(), code);
  }
  // From here the new build is in use. Disarming stops Undo from deleting it, and later failures
  // are no longer reported.
  undo.armed = false;
  step("current switched");
  (void)sync_directory(root.dir);
  step("switch synced");

  // The running build and the one just replaced stay until the next update;
  // anything else is left from earlier builds or interrupted installs.
  std::vector<fs::path> stale;
  // Iteration stops quietly at the first error, but whatever it has collected is still removed.
  for (fs::directory_iterator it(root.dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Four names are kept: the link, the new build, the build "current" named under the lock, and
    // the build this process runs from. When no other update came between, the last two are the
    // same. Everything else, such as an old ".partial" directory, is removed.
    if (name != CURRENT && name != id && name != root.current_build &&
        name != found.current_build) {
      stale.push_back(it->path());
    }
  }
  // Removal errors are ignored, because the install has already succeeded.
  for (const auto& path : stale) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  step("old builds removed");
  return {};
}

}  // namespace shell
