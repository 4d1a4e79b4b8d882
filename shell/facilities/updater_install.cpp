/*
 * Installs an update into a directory that holds build directories and a "current" symlink naming
 * one of them. find_install_root and open_install_root check that layout and yield an InstallRoot.
 * DownloadFile is an unnamed temporary file inside that directory, and MappedFile maps a
 * descriptor read-only. install_update writes the new build as "<id>.partial", syncs it, renames
 * it to "<id>", points "current.new" at it and renames that over "current", then removes every
 * other entry except the previous build.
 */
#include "shell/facilities/updater_install.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/facilities/posix_io.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CURRENT = "current";
constexpr std::string_view CURRENT_NEW = "current.new";

// Returns 0 or errno; the directory fsync makes the entries created or renamed in it durable.
int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return result;
}

// 0 or errno.
int write_member(const fs::path& path, std::span<const std::uint8_t> contents, mode_t mode) {
  // O_EXCL fails with EEXIST if the member already exists. The file starts at 0600 and gets its
  // final mode only after its contents are written, then it is fsynced. The errno of the first
  // failing step is kept, and a close error counts only when nothing failed before it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (!write_all(fd, contents.data(), contents.size()) || ::fchmod(fd, mode) != 0 ||
      ::fsync(fd) != 0)
    error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return error;
}

// These codes mean a permission problem or a read-only file system, reported to the user as an
// install they cannot write.
bool not_writable(int code) { return code == EACCES || code == EPERM || code == EROFS; }

std::expected<InstallRoot, std::string> root_naming(const fs::path& dir,
                                                    const std::string& problem_prefix) {
  std::error_code error;
  const fs::path link = dir / CURRENT;
  // False also when the link is missing or cannot be examined.
  if (!fs::is_symlink(link, error)) {
    return std::unexpected(problem_prefix + "there is no \"current\" link in " + dir.string());
  }
  const fs::path target = fs::read_symlink(link, error);
  // The target must be a bare name beside the link: "build-7" passes, while "/opt/x", "a/b",
  // "../x", "." and ".." are refused.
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

std::expected<InstallRoot, std::string> find_install_root(const fs::path& executable) {
  std::error_code error;
  // canonical resolves the "current" link itself, so /opt/app/current/exe becomes
  // /opt/app/build-7/exe, and the root is /opt/app.
  const fs::path real = fs::canonical(executable, error);
  if (error) {
    return std::unexpected("cannot find the install of " + executable.string() + ": " +
                           os_error(error.value()));
  }
  const std::string prefix = "cannot update " + real.string() + ": it is not an installed build (";
  const fs::path build = real.parent_path();
  auto root = root_naming(build.parent_path(), prefix);
  // Closes the parenthesis that the prefix opened.
  if (!root) return std::unexpected(root.error() + ")");
  // Only the build that "current" names can update itself; a copy started from another build
  // directory is refused.
  if (root->current_build != build.filename().string()) {
    return std::unexpected(prefix + build.parent_path().string() + "/current names " +
                           root->current_build + ", not " + build.filename().string() + ")");
  }
  return root;
}

std::expected<InstallRoot, std::string> open_install_root(const fs::path& dir) {
  return root_naming(dir, "cannot update the install in " + dir.string() + ": ");
}

std::expected<DownloadFile, std::string> DownloadFile::create(const InstallRoot& root) {
  std::string pattern = (root.dir / ".download-XXXXXX").string();
  // mkostemp rewrites the XXXXXX in the string's own buffer, so pattern holds the real name for
  // the unlink below.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    if (not_writable(code)) {
      return std::unexpected("the install in " + root.dir.string() +
                             " cannot be written by this user; a system install is updated by "
                             "its package manager (" +
                             os_error(code) + ")");
    }
    return std::unexpected("cannot create the download file in " + root.dir.string() + ": " +
                           os_error(code));
  }
  // Unnamed at once, so no end of the process can leave it behind.
  ::unlink(pattern.c_str());
  return DownloadFile(fd);
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<MappedFile, std::string> MappedFile::map(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return std::unexpected("cannot read the download: " + os_error(errno));
  // mmap refuses a zero length, so an empty file is an empty mapping with no pages.
  if (info.st_size == 0) return MappedFile(nullptr, 0);
  const std::size_t size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return std::unexpected("cannot read the download: " + os_error(errno));
  return MappedFile(static_cast<const std::uint8_t*>(data), size);
}

MappedFile::~MappedFile() {
  // Only a real mapping is unmapped; the empty one holds nullptr.
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::expected<void, std::string> install_update(const InstallRoot& root,
                                                const UpdateArchive& archive,
                                                const InstallStepHook& on_step) {
  const std::string& id = archive.identity.build_id;
  const auto step = [&](std::string_view name) {
    if (on_step) on_step(name);
  };
  const auto fail = [&](const std::string& what, int code) {
    if (not_writable(code)) {
      return std::unexpected("the install in " + root.dir.string() +
                             " cannot be written by this user; a system install is updated by "
                             "its package manager (" +
                             os_error(code) + ")");
    }
    return std::unexpected("cannot install the update into " + root.dir.string() + ": " + what +
                           ": " + os_error(code));
  };
  // Needed, not only a courtesy: the cleanup below removes root.dir/id, which would delete the
  // installed build.
  if (id == root.current_build) {
    return std::unexpected("the update carries build " + archive.identity.text +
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
  // A leftover "current.new" would make symlink fail with EEXIST.
  fs::remove(link_new, error);
  if (error) return fail("cannot remove " + link_new.string(), error.value());

  // Until the switch, a failure takes back everything written.
  struct Undo {
    std::vector<fs::path> paths;
    bool armed = true;
    ~Undo() {
      if (!armed) return;
      std::error_code ignored;
      for (const auto& path : paths) fs::remove_all(path, ignored);
    }
  } undo{{partial, build, link_new}};

  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly.
  if (::mkdir(partial.c_str(), 0755) != 0) {
    const int code = errno;
    return fail("cannot create " + partial.string(), code);
  }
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
  if (const int code = sync_directory(partial))
    return fail("cannot sync " + partial.string(), code);
  step("directory synced");
  // The target name is free because of the remove_all above. Both names are in the same directory,
  // so the build appears under its final name all at once.
  if (::rename(partial.c_str(), build.c_str()) != 0) {
    const int code = errno;
    return fail("cannot rename " + partial.string(), code);
  }
  step("build renamed");
  // Makes the rename durable before any link is made to point at the build.
  if (const int code = sync_directory(root.dir))
    return fail("cannot sync " + root.dir.string(), code);
  step("install synced");
  // A relative link holding only the id, the form root_naming accepts.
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
  undo.armed = false;
  step("current switched");
  (void)sync_directory(root.dir);
  step("switch synced");

  // The running build stays until the next update; anything else is left
  // from earlier builds or interrupted installs.
  std::vector<fs::path> stale;
  // Names are gathered before anything is removed so that the iteration does not run over a
  // changing directory. An iteration error ends the loop early, and those leftovers stay. With
  // "current", old "b1", new "b2", "b0" and "b2.partial", only "b0" and "b2.partial" go.
  for (fs::directory_iterator it(root.dir, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name != CURRENT && name != id && name != root.current_build) stale.push_back(it->path());
  }
  for (const auto& path : stale) {
    // Removal failures are ignored; leftovers are removed by a later update's cleanup.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  step("old builds removed");
  return {};
}

}  // namespace shell
