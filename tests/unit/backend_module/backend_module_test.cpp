/*
 * Tests loading the window backend module. A module's exported build identity is compared with the
 * program's before any of its code runs, each kind of mismatch gets its own message, and a
 * same-build module has its factory called exactly once. Module files are parsed as ELF to check
 * that their own references are bound at load. Other tests spawn the whole program with a private
 * home and no display, pointed at another build's module or started through a symlink, and check
 * its exit status and standard error. Fixture paths come in as macros such as OTHER_BUILD_MODULE,
 * SAME_BUILD_MODULE and PROGRAM.
 */
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/core/backend_module.hpp"
#include "shell/core/build_identity.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace {

using korvo::testing::ScopedEnv;
using korvo::testing::TempDir;

// The program's own identity text, which ends every mismatch message.
const std::string ours = shell::build_identity().text();

// RTLD_NOLOAD only looks up a module already loaded and never loads one; -1 means not loaded or no
// counter exported, and 0 means loaded but its factory never ran.
int factory_calls(const char* module) {
  void* library = dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  if (!library) return -1;
  auto* calls = static_cast<int*>(dlsym(library, "test_module_factory_calls"));
  return calls ? *calls : -1;
}

TEST(BuildIdentity, VersionAndIdMakeTheText) {
  const auto& identity = shell::build_identity();
  // The text is the version, a plus and 16 lower-case hex digits, such as
  // "0.0.14+0123456789abcdef".
  EXPECT_EQ(identity.version, "0.0.14");
  ASSERT_EQ(identity.build_id.size(), 16u);
  EXPECT_EQ(identity.build_id.find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_EQ(identity.text(), "0.0.14+" + std::string(identity.build_id));
  EXPECT_EQ(std::string(shell::build_identity_text), identity.text());
}

// exported is the identity pointer the module would export, and has_symbol says whether the module
// exports it at all.
struct IdentityCase {
  const char* exported;  // what the module's pointer points to
  bool has_symbol;
  std::string message;  // empty: accepted
};

TEST(ModuleIdentity, OnlyTheSameBuildIsAccepted) {
  // 128 characters is the longest readable identity; 129 and 200 are reported as unreadable rather
  // than quoted.
  const std::string overlong(200, '7');
  const std::string longest(128, '7');
  const std::string one_more(129, '7');
  const std::vector<IdentityCase> cases = {
      {ours.c_str(), true, ""},
      {"0.0.14+0123456789abcdef", true,
       "the window backend module /m/libshell_gtk.so is build 0.0.14+0123456789abcdef, but this "
       "program is build " +
           ours + "; both must come from the same build"},
      {"0.0.13", true,
       "the window backend module /m/libshell_gtk.so is build 0.0.13, but this program is build " +
           ours + "; both must come from the same build"},
      {"", true,
       "the window backend module /m/libshell_gtk.so is build , but this program is build " + ours +
           "; both must come from the same build"},
      {"0.0.14+\x1b[2J\n", true,
       "the window backend module /m/libshell_gtk.so is build 0.0.14+?[2J?, but this program is "
       "build " +
           ours + "; both must come from the same build"},
      {longest.c_str(), true,
       "the window backend module /m/libshell_gtk.so is build " + longest +
           ", but this program is build " + ours + "; both must come from the same build"},
      {one_more.c_str(), true,
       "the window backend module /m/libshell_gtk.so carries an unreadable build identity; this "
       "program is build " +
           ours},
      {overlong.c_str(), true,
       "the window backend module /m/libshell_gtk.so carries an unreadable build identity; this "
       "program is build " +
           ours},
      {nullptr, true,
       "the window backend module /m/libshell_gtk.so carries no build identity; this program is "
       "build " +
           ours},
      {nullptr, false,
       "the window backend module /m/libshell_gtk.so carries no build identity; this program is "
       "build " +
           ours},
  };
  // A missing symbol and a symbol pointing to null give the same message, and control characters
  // such as the escape and the newline appear as "?" in it.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const char* pointer = cases[i].exported;
    // The symbol's address points at the identity pointer, hence &pointer; nullptr stands for a
    // module without the symbol.
    auto checked = shell::check_module_identity("/m/libshell_gtk.so",
                                                cases[i].has_symbol ? &pointer : nullptr, ours);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(checked.has_value());
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), cases[i].message);
    }
  }
}

TEST(ModuleIdentity, AModuleOfAnotherBuildIsNeverCalled) {
  struct Case {
    const char* module;
    std::string message;
  };
  const std::vector<Case> cases = {
      {OTHER_BUILD_MODULE, std::string("the window backend module ") + OTHER_BUILD_MODULE +
                               " is build 0.0.14+0123456789abcdef, but this program is build " +
                               ours + "; both must come from the same build"},
      {OVERLONG_IDENTITY_MODULE, std::string("the window backend module ") +
                                     OVERLONG_IDENTITY_MODULE +
                                     " carries an unreadable build identity; this program is "
                                     "build " +
                                     ours},
      {UNMARKED_MODULE, std::string("the window backend module ") + UNMARKED_MODULE +
                            " carries no build identity; this program is build " + ours},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.module);
    auto loaded = shell::load_backend_module(item.module);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), item.message);
    // 0 rather than -1 shows the module was loaded but its factory was never called after the
    // refusal.
    EXPECT_EQ(factory_calls(item.module), 0);
  }
}

TEST(ModuleIdentity, AModuleOfThisBuildIsCalled) {
  // An empty DISPLAY makes the backend's start fail right after its factory has run, so this needs
  // no display.
  ScopedEnv env("DISPLAY", "");
  auto loaded = shell::load_backend_module(SAME_BUILD_MODULE);
  ASSERT_FALSE(loaded.has_value());
  // The message ends with the display name, here empty.
  EXPECT_EQ(loaded.error(), "the window backend could not start: cannot open display ");
  EXPECT_EQ(factory_calls(SAME_BUILD_MODULE), 1);
}

// Whether the shared object's dynamic section asks for all of its own
// references to be bound when it is loaded.
bool binds_at_load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  Elf64_Ehdr header{};
  // The file is read as 64-bit ELF; a file too short for the header counts as not binding at load.
  if (!file.read(reinterpret_cast<char*>(&header), sizeof header)) return false;
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    // Program header i sits at e_phoff + i × e_phentsize; with e_phoff 64 and entries of 56 bytes,
    // i = 2 is at 176.
    file.seekg(std::streamoff(header.e_phoff + std::uint64_t(i) * header.e_phentsize));
    if (!file.read(reinterpret_cast<char*>(&segment), sizeof segment)) return false;
    if (segment.p_type != PT_DYNAMIC) continue;
    file.seekg(std::streamoff(segment.p_offset));
    // The dynamic segment is a run of fixed-size entries, read until p_filesz runs out or a
    // DT_NULL entry ends the table.
    for (std::uint64_t at = 0; at + sizeof(Elf64_Dyn) <= segment.p_filesz;
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry{};
      if (!file.read(reinterpret_cast<char*>(&entry), sizeof entry)) return false;
      if (entry.d_tag == DT_NULL) return false;
      // Either DF_BIND_NOW in DT_FLAGS or DF_1_NOW in DT_FLAGS_1 asks for binding at load.
      if (entry.d_tag == DT_FLAGS && (entry.d_un.d_val & DF_BIND_NOW)) return true;
      if (entry.d_tag == DT_FLAGS_1 && (entry.d_un.d_val & DF_1_NOW)) return true;
    }
  }
  return false;
}

// The module is opened lazily, for the libraries under it; its own calls
// still have to be bound then, so that a library lacking one of them is
// refused with a message instead of ending the program at that call.
TEST(ModuleLoading, AModuleCallingAMissingFunctionIsRefusedAtLoad) {
  // This module references a function that no library defines, so binding at load fails and
  // dlopen's message is passed on.
  auto loaded = shell::load_backend_module(UNRESOLVED_MODULE);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error(), std::string("the window backend could not be loaded: ") +
                                UNRESOLVED_MODULE +
                                ": undefined symbol: korvo_test_function_nobody_defines");
}

TEST(ModuleLoading, TheWindowModuleBindsItsOwnReferencesAtLoad) {
  EXPECT_TRUE(binds_at_load(UNRESOLVED_MODULE));
  // The same-build test module must read as lazy, so this also shows the helper tells the two
  // cases apart.
  EXPECT_FALSE(binds_at_load(SAME_BUILD_MODULE));
  // GTK_MODULE is an empty string when the GTK backend is not built.
  if (std::string(GTK_MODULE).empty()) GTEST_SKIP() << "built without the GTK backend";
  EXPECT_TRUE(binds_at_load(GTK_MODULE));
}

TEST(ModuleIdentity, TheOverrideNamesTheModule) {
  // KORVO_SHELL_MODULE is used as given; unset, the module is libshell_gtk.so in the directory of
  // the executable's real file.
  ScopedEnv env("KORVO_SHELL_MODULE", "/elsewhere/backend.so");
  EXPECT_EQ(shell::backend_module_path(), "/elsewhere/backend.so");
  env.set("KORVO_SHELL_MODULE", std::nullopt);
  EXPECT_EQ(shell::backend_module_path(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libshell_gtk.so");
}

// Runs the program with `env` added to a private home and no display; returns
// its exit status and standard error.
struct Ended {
  int status = -1;
  std::string error;
};

Ended run_program(const std::string& program, const TempDir& home,
                  const std::vector<std::string>& extra) {
  // The child gets only these variables and extra: no DISPLAY, so a GTK start fails, and the XDG
  // directories sit in the private home.
  std::vector<std::string> env = {
      "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + home.path().string(),
      "XDG_DATA_HOME=" + (home.path() / "data").string(),
      "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "PATH=/usr/bin:/bin"};
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp;
  for (auto& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 copy on stderr does not carry the
  // flag, so only that one survives exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed so that read returns 0 once the child side closes its stderr.
  close(fds[1]);
  Ended ended;
  // A failed spawn returns status -1 with empty error text.
  if (spawned != 0) {
    close(fds[0]);
    return ended;
  }
  // One deadline covers the whole run; each poll waits only for what is left of it, and a timeout
  // or a poll failure kills the child.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char buffer[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    ssize_t got = read(fds[0], buffer, sizeof buffer);
    // End of file or a read error ends the reading, and waitpid then collects the child.
    if (got <= 0) break;
    ended.error.append(buffer, std::size_t(got));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal, including the kill above, reports -1.
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

TEST(ModuleIdentity, TheProgramRefusesAModuleOfAnotherBuild) {
  TempDir home;
  auto ended =
      run_program(PROGRAM, home, {std::string("KORVO_SHELL_MODULE=") + OTHER_BUILD_MODULE});
  // 101 is the exit status the program gives for this build error.
  EXPECT_EQ(ended.status, 101);
  EXPECT_EQ(ended.error, std::string("error while building the Korvo desktop app: the window "
                                     "backend module ") +
                             OTHER_BUILD_MODULE +
                             " is build 0.0.14+0123456789abcdef, but this program is build " +
                             ours + "; both must come from the same build\n");
}

// Started through a link elsewhere, as the installed command is, the program
// still finds the module beside its own file.
TEST(ModuleIdentity, TheProgramFindsItsModuleThroughALink) {
  if (std::string(GTK_MODULE).empty()) GTEST_SKIP() << "built without the GTK backend";
  TempDir home;
  // The link's name differs from the program's, so finding the module needs the executable's real
  // path rather than the link's directory.
  const auto link = home.path() / "bin" / "korvo-staging";
  std::filesystem::create_directories(link.parent_path());
  std::filesystem::create_symlink(PROGRAM, link);
  auto ended = run_program(link.string(), home, {});
  // Reaching "cannot open display" shows the module beside the real file was found and passed the
  // identity check.
  EXPECT_EQ(ended.status, 101);
  EXPECT_EQ(ended.error,
            "error while building the Korvo desktop app: the window backend could not start: "
            "cannot open display \n");
}

}  // namespace
