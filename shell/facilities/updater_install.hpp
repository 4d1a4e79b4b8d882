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

#include "shell/facilities/updater_archive.hpp"

namespace shell {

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

// Writes the build into "<id>.partial", syncs it, renames it to "<id>",
// switches "current" to it by one rename and then removes the other builds.
// Until the switch any failure removes what was written; after it the new
// build is in use and clean-up failures are ignored.
std::expected<void, std::string> install_update(const InstallRoot& root,
                                                const UpdateArchive& archive,
                                                const InstallStepHook& on_step = {});

}  // namespace shell
