// Installing a verified update: the whole build is written beside the old
// one and taken into use by one rename of the "current" link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "shell/core/context.hpp"
#include "shell/facilities/updater/updater_archive.hpp"

namespace shell {

// A file that only the package ships in the install's directory: such an
// install belongs to the package manager and is never written here.
inline constexpr std::string_view PACKAGE_MARKER_NAME = "package-managed";

// P/lib/korvo-staging: one directory per build and "current" naming one.
struct InstallRoot {
  std::filesystem::path dir;
  // The build "current" names, which is the running one.
  std::string current_build;
};

// The install the running executable belongs to: its directory's parent
// must hold a "current" link naming that directory.
std::expected<InstallRoot, std::string> find_install_root(const std::filesystem::path& executable);

// The install in `dir`, whatever runs (tests).
std::expected<InstallRoot, std::string> open_install_root(const std::filesystem::path& dir);

// Refuses an install that the package manager owns.
std::expected<void, std::string> refuse_package_install(const InstallRoot& root);

// An unnamed file in the install's directory for the download: on the same
// file system, gone with its descriptor. Fails with a plain sentence when the
// directory cannot be written, as with a system install.
class DownloadFile {
 public:
  static std::expected<DownloadFile, std::string> create(const InstallRoot& root);
  DownloadFile(DownloadFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile();
  int fd() const { return fd_; }

 private:
  explicit DownloadFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A file read back as one read-only mapping rather than a copy in memory.
class MappedFile {
 public:
  static std::expected<MappedFile, std::string> map(int fd);
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Called with each step's name once it is done ("executable written", ...).
using InstallStepHook = std::function<void(std::string_view)>;

// The versions an archive is held against.
struct VersionGate {
  std::string offered;  // the manifest's version; the archive must carry exactly it
  SemVer running;       // the running build's; the archive's must be greater
};

// Refuses, before anything is written, an archive that does not carry the
// offered version or is not newer than the running build and than the build
// "current" names. Then, holding an exclusive lock on the install's directory
// (another holder makes it fail at once) and with "current" read again under
// it, writes the build into "<id>.partial", syncs it, renames it to "<id>",
// switches "current" to it by one rename and removes the builds no longer in
// use. Until the switch any failure removes what was written; after it the
// new build is in use and clean-up failures are ignored.
std::expected<void, std::string> install_update(const InstallRoot& root,
                                                const UpdateArchive& archive,
                                                const VersionGate& gate,
                                                const InstallStepHook& on_step = {});

}  // namespace shell
