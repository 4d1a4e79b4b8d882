#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/facilities/updater_install.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST(ReplaceFile, ReplacesContentKeepsModeAndLeavesNothingBehind) {
  TempDir dir;
  const auto target = dir / "korvo-staging";
  write_file(target, "old executable");
  ::chmod(target.c_str(), 0751);
  struct stat before {};
  ::stat(target.c_str(), &before);

  const std::string update(300000, 'u');
  ASSERT_TRUE(shell::replace_file_atomically(target, bytes(update)));
  EXPECT_EQ(read_file(target), update);
  EXPECT_EQ(mode_of(target), 0751u);
  struct stat after {};
  ::stat(target.c_str(), &after);
  // A new file took the old name: a running process keeps its old image.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"korvo-staging"});
}

TEST(ReplaceFile, ReplacesTheFileALinkNames) {
  TempDir dir;
  write_file(dir / "real", "old");
  std::filesystem::create_symlink(dir / "real", dir / "link");
  ASSERT_TRUE(shell::replace_file_atomically(dir / "link", bytes("new")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "real"), "new");
}

TEST(ReplaceFile, FailuresLeaveTheTargetWholeAndNoTemporaryFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "a-directory");
  struct Case {
    std::filesystem::path target;
    std::string error;
  };
  const Case cases[] = {
      {dir / "missing",
       "cannot replace " + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {dir / "a-directory",
       "cannot replace " + (dir / "a-directory").string() + ": Is a directory (os error 21)"},
      {dir / "no-dir" / "file", "cannot replace " + (dir / "no-dir" / "file").string() +
                                    ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto result = shell::replace_file_atomically(c.target, bytes("new"));
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"a-directory"});
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-directory"));
}

TEST(ReplaceFile, AFailedWriteRemovesTheTemporaryFile) {
  TempDir dir;
  const auto target = dir / "korvo-staging";
  write_file(target, "old executable");
  // A file-size limit makes the temporary file's write fail half-way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = shell::replace_file_atomically(target, bytes(std::string(10000, 'u')));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot replace " + target.string() + ": File too large (os error 27)");
  EXPECT_EQ(read_file(target), "old executable");
  EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"korvo-staging"});
}

}  // namespace
