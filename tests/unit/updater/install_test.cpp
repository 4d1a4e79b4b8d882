// Installing a verified archive into an install of the agreed layout.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "shell/core/build_identity.hpp"
#include "shell/facilities/updater/updater_archive.hpp"
#include "shell/facilities/updater/updater_install.hpp"
#include "tests/unit/updater/test_support.hpp"

namespace {

using namespace updater_test;
namespace fs = std::filesystem;

// install_.start() is compared with these to tell which build the install would run: OLD_START
// while "current" still names old1, NEW_START once it names new1.
const std::string OLD_START = "running 0.0.14+old1\n";
const std::string NEW_START = "running 1.4.0+new1\n";
// The manifest offers 1.4.0 to a running 0.0.14.
const shell::VersionGate GATE{"1.4.0", {0, 0, 14, ""}};

// The span borrows the string's storage without copying, so it must not outlive the string it was
// made from.
std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each test gets a fresh TestInstall, a snapshot of it and the bytes of an archive for 1.4.0+new1.
// Members initialise in declaration order, so before_ is taken after install_ is built; moving
// before_ above install_ would snapshot an object not yet constructed.
class Install : public ::testing::Test {
 protected:
  // On failure this records a non-fatal failure and returns a default InstallRoot, so the test
  // goes on and fails in the call that uses it.
  shell::InstallRoot root() {
    auto opened = shell::open_install_root(install_.root());
    EXPECT_TRUE(opened) << opened.error();
    return opened.value_or(shell::InstallRoot{});
  }
  // Parses archive_bytes_ afresh on every call and returns the result by value.
  shell::UpdateArchive archive() {
    auto read = shell::read_update_archive(bytes(archive_bytes_));
    EXPECT_TRUE(read) << read.error();
    return *read;
  }

  TestInstall install_;
  // Tests compare later snapshots with this one to show that a refused or failed install left the
  // tree exactly as it was.
  std::string before_ = install_.snapshot();
  std::string archive_bytes_ = make_archive(build_members("1.4.0+new1"));
};

TEST_F(Install, FindsTheInstallOfTheRunningExecutable) {
  // The lookup follows the executable to the install directory, which is compared in canonical
  // form, and reports the build id that "current" names ("old1", not the whole identity).
  const auto found = shell::find_install_root(install_.prefix() / "bin/korvo-staging");
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->dir, fs::canonical(install_.root()));
  EXPECT_EQ(found->current_build, "old1");
}

// Three refusals: an executable whose directory's parent has no "current" link, a build directory
// that exists but is not the one "current" names, and a path that does not exist.
TEST_F(Install, AnExecutableOutsideAnInstallIsNotUpdated) {
  TempDir tree;
  write_file(tree / "korvo-staging", "build tree");
  fs::create_directories(install_.root() / "old2");
  write_file(install_.root() / "old2/korvo-staging", "not current");
  // The expected messages name resolved paths, so the expected text is built from canonical paths
  // too and still matches if the temporary directory lies behind a symlink.
  const auto real = [](const fs::path& path) { return fs::canonical(path).string(); };
  struct Case {
    fs::path executable;
    std::string error;
  };
  // The missing path cannot be canonicalised, so its message keeps the path as given, followed by
  // the operating system's error text.
  const Case cases[] = {
      {tree / "korvo-staging",
       "cannot update " + real(tree / "korvo-staging") +
           ": it is not an installed build (there is no \"current\" link in " +
           real(tree.path()).substr(0, real(tree.path()).rfind('/')) + ")"},
      {install_.root() / "old2/korvo-staging",
       "cannot update " + real(install_.root() / "old2/korvo-staging") +
           ": it is no longer the installed build (" + real(install_.root()) +
           "/current names old1, not old2)"},
      {tree / "missing", "cannot find the install of " + (tree / "missing").string() +
                             ": No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const auto found = shell::find_install_root(c.executable);
    // ASSERT_FALSE stops the test before found.error() would be read from a result that holds a
    // value.
    ASSERT_FALSE(found) << c.executable;
    EXPECT_EQ(found.error(), c.error);
  }
}

TEST_F(Install, WritesBothFilesBesideAndSwitchesCurrent) {
  std::vector<std::string> steps;
  const auto installed = shell::install_update(
      root(), archive(), GATE, [&](std::string_view step) { steps.emplace_back(step); });
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"directory created", "executable written",
                                             "module written", "directory synced", "build renamed",
                                             "install synced", "link created", "current switched",
                                             "switch synced", "old builds removed"}));
  // old1 survives "old builds removed" because it is the build the process is running; only the
  // new build, the old one and the link remain.
  EXPECT_EQ(list_dir(install_.root()), (std::vector<std::string>{"current", "new1", "old1"}));
  EXPECT_EQ(install_.start(), std::optional<std::string>(NEW_START));
}

TEST_F(Install, AFailedWriteTakesBackEverythingWritten) {
  // A file-size limit makes the module's write fail half-way.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // With the limit in place, going past it raises SIGXFSZ, whose default action would kill the
  // test process; ignored, the write instead fails with EFBIG, the os error 27 in the expected
  // message.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 4096 bytes is enough for the executable member but not for the module, so the failure comes in
  // the middle of the install, after one file has been written.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any assertion, so a failing ASSERT cannot leave
  // them in force for the tests that follow.
  const auto result = shell::install_update(root(), archive(), GATE);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "cannot install the update into " + install_.root().string() +
                                ": cannot write libshell_gtk.so: File too large (os error 27)");
  // The snapshot must equal the one taken before, so the partly written build directory has been
  // removed as well.
  EXPECT_EQ(install_.snapshot(), before_);
  EXPECT_EQ(install_.start(), std::optional<std::string>(OLD_START));
}

TEST_F(Install, AnInstallLockedByAnotherUpdateIsLeftAlone) {
  // The test holds the exclusive lock on the install directory itself; LOCK_NB makes it fail at
  // once instead of waiting if the lock is already taken.
  const int held = ::open(install_.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  // install_update finds the lock taken and gives up without waiting, and it writes nothing.
  const auto locked = shell::install_update(root(), archive(), GATE);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "another process is updating the install in " +
                                install_.root().string() + "; this pass leaves it to that one");
  EXPECT_EQ(install_.snapshot(), before_);

  ::close(held);
  // Once the lock is released, the same install goes through, so the refused attempt left nothing
  // in its way.
  const auto installed = shell::install_update(root(), archive(), GATE);
  EXPECT_TRUE(installed) << installed.error();
}

// "current" is read again under the lock: an update that another process
// installed meanwhile is neither removed nor replaced by an older one.
TEST_F(Install, WhatAnotherUpdateInstalledMeanwhileStays) {
  // found is taken before the newer build is installed and reused afterwards, so its view of
  // "current" is stale; the refusals below show that install_update compares against what the link
  // names now.
  const shell::InstallRoot found = root();
  const std::string newer = make_archive(build_members("1.5.0+new2"));
  const auto newer_archive = shell::read_update_archive(bytes(newer));
  ASSERT_TRUE(newer_archive);
  ASSERT_TRUE(shell::install_update(found, *newer_archive, {"1.5.0", {0, 0, 14, ""}}));
  const std::string after_newer = install_.snapshot();

  // 1.4.0 is newer than the running 0.0.14, but it is refused because it is older than 1.5.0, the
  // build "current" names now.
  const auto older = shell::install_update(found, archive(), GATE);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(),
            "the signed archive carries version 1.4.0, which is not newer than "
            "build 1.5.0+new2 that " +
                (install_.root() / "current").string() + " names");
  EXPECT_EQ(install_.snapshot(), after_newer);

  // An archive for the very build already installed gets its own message rather than the "not
  // newer" one.
  const auto same = shell::install_update(found, *newer_archive, {"1.5.0", {0, 0, 14, ""}});
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error(), "the update carries build 1.5.0+new2, which is the one installed");

  // Newer than both: installed, and the build it replaces stays with the
  // running one.
  const std::string newest = make_archive(build_members("1.6.0+new3"));
  const auto newest_archive = shell::read_update_archive(bytes(newest));
  ASSERT_TRUE(newest_archive);
  const auto installed = shell::install_update(found, *newest_archive, {"1.6.0", {0, 0, 14, ""}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(list_dir(install_.root()),
            (std::vector<std::string>{"current", "new2", "new3", "old1"}));
  EXPECT_EQ(install_.start(), std::optional<std::string>("running 1.6.0+new3\n"));
}

TEST_F(Install, OnlyTheOfferedVersionNewerThanTheRunningOneIsInstalled) {
  struct Case {
    shell::VersionGate gate;
    std::string error;
  };
  // Three cases: an archive whose version differs from the one the manifest offers, one equal to
  // the running version, and one older than it. Each must also leave the tree untouched.
  const Case cases[] = {
      {{"1.4.1", {0, 0, 14, ""}},
       "the signed archive carries build 1.4.0+new1, not version 1.4.1 that the manifest offers"},
      {{"1.4.0", {1, 4, 0, ""}},
       "the signed archive carries version 1.4.0, which is not newer than the running version "
       "1.4.0"},
      {{"1.4.0", {2, 0, 0, ""}},
       "the signed archive carries version 1.4.0, which is not newer than the running version "
       "2.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto result = shell::install_update(root(), archive(), c.gate);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(install_.snapshot(), before_);
  }
}

// The process is killed right after each step in turn: the install that
// starts is always one whole build, the old one until the switch.
TEST_F(Install, AKillAtAnyStepLeavesOneWholeBuild) {
  // Same names and order as in WritesBothFilesBesideAndSwitchesCurrent; index 7 is "current
  // switched", the first step after which the new build is the one that starts.
  const std::vector<std::string> steps = {
      "directory created", "executable written", "module written", "directory synced",
      "build renamed",     "install synced",     "link created",   "current switched",
      "switch synced",     "old builds removed"};
  for (std::size_t n = 0; n < steps.size(); ++n) {
    SCOPED_TRACE("killed after " + steps[n]);
    // A fresh install for each step, because a killed run leaves its partial work behind.
    TestInstall install;
    const auto opened = shell::open_install_root(install.root());
    ASSERT_TRUE(opened);
    // The archive is parsed in the parent, so the child only runs the install.
    const auto unpacked = archive();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // In the child, SIGKILL is raised from inside the callback right after the chosen step, so no
    // cleanup or destructor runs. _exit is reached only if the step never comes, and the
    // WIFSIGNALED check then fails.
    if (child == 0) {
      (void)shell::install_update(*opened, unpacked, GATE, [&](std::string_view step) {
        if (step == steps[n]) ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Confirms that the child died at the step instead of finishing the install.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // For example, a kill after "link created" (n = 6) must still start old1, while a kill after
    // "current switched" (n = 7) starts new1.
    const bool switched = n >= 7;
    EXPECT_EQ(install.start(), std::optional<std::string>(switched ? NEW_START : OLD_START));
    // read_symlink gives the target as stored in the link, and it is joined to the root here.
    const auto current = install.root() / fs::read_symlink(install.root() / "current");
    const auto members = build_members(switched ? "1.4.0+new1" : "0.0.14+old1");
    EXPECT_EQ(read_file(current / "korvo-staging"), members[0].contents);
    EXPECT_EQ(read_file(current / "libshell_gtk.so"), members[1].contents);
    // The build that starts holds exactly its two members, with no half-written or temporary file.
    EXPECT_EQ(list_dir(current), (std::vector<std::string>{"korvo-staging", "libshell_gtk.so"}));

    // What was left behind does not stand in the way of the next try.
    if (!switched) {
      // The retry reuses the same InstallRoot. The exact listing afterwards shows that whatever
      // the killed run left behind was cleared rather than kept.
      const auto again = shell::install_update(*opened, unpacked, GATE);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(install.start(), std::optional<std::string>(NEW_START));
      EXPECT_EQ(list_dir(install.root()), (std::vector<std::string>{"current", "new1", "old1"}));
    }
  }
}

TEST(UpdateArchive, ReadsTheTwoMembersOfOneBuild) {
  const auto members = build_members("1.4.0+new1");
  const std::string tar = make_archive(members);
  const auto read = shell::read_update_archive(bytes(tar));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(std::string(read->executable.begin(), read->executable.end()), members[0].contents);
  EXPECT_EQ(std::string(read->module.begin(), read->module.end()), members[1].contents);
  // The identity is split into its full text, its version and its build id.
  EXPECT_EQ(read->identity, (shell::ArchiveIdentity{"1.4.0+new1", "1.4.0", "new1"}));

  // Either order.
  const auto swapped = make_archive({members[1], members[0]});
  EXPECT_TRUE(shell::read_update_archive(bytes(swapped)));
}

// The archive without its closing zero blocks.
std::string without_end(const std::string& tar) {
  // The last byte that is not zero is rounded up to the end of its 512-byte block, and every block
  // after it is dropped. For example, a last data byte at offset 1556 gives (1556 / 512 + 1) * 512
  // = 2048.
  const auto last = tar.find_last_not_of('\0');
  return tar.substr(0, (last / 512 + 1) * 512);
}

TEST(UpdateArchive, RefusesDamagedOrOddArchives) {
  const std::string tar = make_archive(build_members("1.4.0+new1"));
  // Returns a copy of the archive with one byte replaced, leaving tar as it was for the other
  // cases.
  const auto edited = [&](std::size_t at, char byte) {
    std::string copy = tar;
    copy[at] = byte;
    return copy;
  };
  struct Case {
    const char* name;
    std::string archive;
    std::string error;
  };
  // Byte 10 lies in the first header's name field, so changing it breaks that header's checksum.
  // The last byte falls inside the closing zero blocks. The 120-character directory is too long
  // for the 100-byte name field, so make_archive stores part of it in the prefix, and the reader
  // joins both parts back into one path.
  const Case cases[] = {
      {"damaged header", edited(10, 'x'),
       "the update archive has a damaged header (header at byte 0)"},
      {"cut short", tar.substr(0, 4 * 512),
       "the update archive is cut short in member \"libshell_gtk.so\""},
      {"no end blocks", without_end(tar), "the update archive ends without its closing blocks"},
      {"data after the end", edited(tar.size() - 1, 'x'),
       "the update archive has data after its end"},
      {"a directory member", make_archive({{"korvo-staging", "", Member::Kind::directory}}),
       "the update archive has a member \"korvo-staging/\" besides korvo-staging and "
       "libshell_gtk.so"},
      {"twice", without_end(tar) + make_archive({build_members("1.4.0+new1")[1]}),
       "the update archive holds \"libshell_gtk.so\" twice"},
      {"empty", "", "the update archive ends without its closing blocks"},
      {"a long path, kept partly in the prefix field",
       make_archive({{std::string(120, 'd') + "/libshell_gtk.so", "x"}}),
       "the update archive has a member \"" + std::string(120, 'd') +
           "/libshell_gtk.so\" besides korvo-staging and libshell_gtk.so"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = shell::read_update_archive(bytes(c.archive));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

// The scan looks for the marker in arbitrary bytes and takes the identity that follows, up to a
// NUL or a newline. A marker followed at once by NUL is skipped, repeats of the same identity are
// accepted, and two different identities are refused. Where found is empty and ok is false, only
// the failure is checked.
TEST(ArchiveIdentity, IsReadFromTheMarkerInABinary) {
  struct Case {
    std::string binary;
    std::string found;  // or the error
    bool ok;
  };
  const std::string m = "KORVO_BUILD_IDENTITY=";
  const Case cases[] = {
      {"\x7f"
       "ELF" +
           m + "0.0.14+abc.1" + std::string(1, '\0') + "rest",
       "0.0.14+abc.1", true},
      // The search text itself, as the updater's own code holds it, is skipped.
      {m + std::string(1, '\0') + m + "1.0.0+b" + std::string(1, '\0'), "1.0.0+b", true},
      {m + "1.0.0+b\n" + m + "1.0.0+b\n", "1.0.0+b", true},
      {m + "1.0.0+b\n" + m + "1.0.0+c\n", "it carries two build identities, 1.0.0+b and 1.0.0+c",
       false},
      {"nothing here", "it carries no build identity", false},
      {m + "1.0.0\n", "\"1.0.0\" is not a build identity (expected <version>+<build id>)", false},
      {m + "1.0.0+current\n",
       "\"1.0.0+current\" is not a build identity (its build id is a reserved name)", false},
      {m + "1.0.0+x.partial\n",
       "\"1.0.0+x.partial\" is not a build identity (its build id is a reserved name)", false},
      {m + "1.0.0+..\n",
       "\"1.0.0+..\" is not a build identity (its build id must be 1 to 64 letters, digits, '.', "
       "'-' or '_', led by a letter or digit)",
       false},
      {m + "1.0.0+a+b\n",
       "\"1.0.0+a+b\" is not a build identity (its build id must be 1 to 64 letters, digits, '.', "
       "'-' or '_', led by a letter or digit)",
       false},
      {m + "1+" + std::string(200, 'a'), "", false},
  };
  for (const auto& c : cases) {
    // Binaries may carry NULs and long runs, so the trace shows only their first 60 characters.
    SCOPED_TRACE(c.binary.substr(0, 60));
    const auto found = shell::find_build_identity(bytes(c.binary));
    ASSERT_EQ(found.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(found->text, c.found);
    } else if (!c.found.empty()) {
      EXPECT_EQ(found.error(), c.found);
    }
  }
}

TEST(ArchiveIdentity, LengthBoundsAreExact) {
  const std::string id(shell::MAX_BUILD_ID_BYTES, 'a');
  // The '1' filler makes longest exactly MAX_BUILD_IDENTITY_BYTES long: (MAX - 1 - 64) + 1 + 64.
  // One more leading '1' goes one past the bound.
  const std::string longest =
      std::string(shell::MAX_BUILD_IDENTITY_BYTES - 1 - id.size(), '1') + "+" + id;
  // A build id of exactly MAX_BUILD_ID_BYTES is accepted; one more character is refused with the
  // build-id message, not the length one.
  EXPECT_EQ(shell::parse_build_identity("1+" + id).value().build_id, id);
  EXPECT_EQ(shell::parse_build_identity("1+" + id + "a").error(),
            "\"1+" + id +
                "a\" is not a build identity (its build id must be 1 to 64 letters, digits, '.', "
                "'-' or '_', led by a letter or digit)");
  EXPECT_EQ(shell::parse_build_identity(longest).value().text, longest);
  EXPECT_EQ(shell::parse_build_identity("1" + longest).error(),
            "\"1" + longest + "\" is not a build identity (too long)");

  // Read from a binary, an identity of the bound is whole; a longer one is refused.
  const std::string m(shell::BUILD_IDENTITY_MARKER);
  // The same bounds hold when reading from a binary: an identity at the bound comes back whole,
  // not cut short.
  EXPECT_EQ(shell::find_build_identity(bytes(m + longest + std::string(1, '\0'))).value().text,
            longest);
  EXPECT_EQ(shell::find_build_identity(bytes(m + "1" + longest + std::string(1, '\0'))).error(),
            "\"1" + longest + "\" is not a build identity (too long)");
}

#ifdef KORVO_BUILT_PAIR
// The updater reads the same identity from the built pair that the program
// checks its module against at start.
TEST(ArchiveIdentity, TheBuiltPairCarriesThisBuildsIdentity) {
  // Both paths come from the build; the identity read from each file must equal the one compiled
  // into this test program.
  for (const char* binary : {KORVO_BUILT_EXECUTABLE, KORVO_BUILT_MODULE}) {
    SCOPED_TRACE(binary);
    const auto found = shell::find_build_identity(bytes(read_file(binary)));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->text, shell::build_identity().text());
  }
}
#endif

}  // namespace
