/*
 * Tests the local-project helpers that need no app: connection-code and provider validation, the
 * compact-JSON size bound for review requests, and the fixed replies and runner lines. It also
 * covers setup task bodies under a healthy and a broken lock, and delivery of lines to a runner's
 * standard input. The runner tests start real shell children via start_reader and register them in
 * a LocalRunnerShared registry keyed by the connection directory's string. They check both the
 * reply and what the child wrote.
 */
#include "src/local_runner/local_project.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "src/lib/shared.hpp"
#include "src/local_runner/local_request.hpp"
#include "tests/unit/local_runner/child_process.hpp"
#include "tests/unit/local_runner/temp_dir.hpp"

extern char** environ;

namespace korvo {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::start_reader;

// A code must be exactly 43 characters of letters, digits, '-' and '_'. Any other byte at position
// 20, including a non-ASCII byte, rejects it, as do lengths 42, 44 and 0.
TEST(LocalProject, ConnectionCode) {
  const std::string valid = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_9";
  ASSERT_EQ(valid.size(), 43u);
  EXPECT_TRUE(is_connection_code(valid));
  for (const char bad : std::string("+/= .\xc3")) {
    std::string code = valid;
    code[20] = bad;
    EXPECT_FALSE(is_connection_code(code)) << bad;
  }
  EXPECT_FALSE(is_connection_code(valid.substr(1)));
  EXPECT_FALSE(is_connection_code(valid + "A"));
  EXPECT_FALSE(is_connection_code(""));
}

// Provider names are compared exactly, with no case folding, trimming or prefix matching.
TEST(LocalProject, Providers) {
  for (const auto* ok : {"claude-code", "open-code", "codex"}) EXPECT_TRUE(is_local_provider(ok));
  for (const auto* bad : {"Codex", "codex ", " codex", "claude", "", "CLAUDE-CODE"}) {
    EXPECT_FALSE(is_local_provider(bad)) << bad;
  }
}

// Adds whole units while the compact form, content plus two quotes, stays within bytes, so
// multi-byte units are never split; for 8192 and "a" the content is 8190 letters. bytes must be at
// least 2, since the unsigned subtraction would otherwise wrap.
nlohmann::json string_of_compact_size(std::size_t bytes, std::string_view unit = "a") {
  // A JSON string's compact text is its content and two quotes.
  std::string content;
  while (content.size() + unit.size() <= bytes - 2) content += unit;
  return content;
}

// The bound is 8192 bytes of compact text: one byte over is refused, and a null request fits.
TEST(LocalProject, ReviewRequestSizeBoundary) {
  EXPECT_TRUE(review_request_fits(string_of_compact_size(8192)));
  EXPECT_FALSE(review_request_fits(string_of_compact_size(8193)));
  // Multi-byte characters count by their bytes: 2730 three-byte characters
  // and the quotes are 8192 bytes, one more ASCII letter is 8193.
  const nlohmann::json wide = string_of_compact_size(8192, "\u20ac");
  ASSERT_EQ(compact_json(wide).size(), 8192u);
  EXPECT_TRUE(review_request_fits(wide));
  EXPECT_FALSE(review_request_fits(wide.get<std::string>() + "a"));
  EXPECT_TRUE(review_request_fits(nullptr));
  // The page's own spacing and member order do not count.
  const auto spaced = nlohmann::json::parse(R"({  "b" : [ 1 , 2 ] , "a" : "x" })");
  // Members come out sorted and unspaced, and the bound is checked against these 19 bytes.
  EXPECT_EQ(compact_json(spaced), R"({"a":"x","b":[1,2]})");
  EXPECT_TRUE(compact_json_fits(spaced, 19));
  EXPECT_FALSE(compact_json_fits(spaced, 18));
}

// The fit check must agree with compact_json's length to the byte, so measurement and writer
// cannot drift apart on escapes, number forms or non-ASCII text.
TEST(LocalProject, CompactSizeAgreesWithTheCompactText) {
  const char* docs[] = {
      "null",
      "[]",
      "{}",
      R"({"a":{"b":[1,-2,3.5,true,false,null,"\u0001\"\\/\n"]},"":[[],{}],"é":"\u20ac"})",
      R"([[[[[["deep"]]]]],{"k":{"k":{"k":1e300}}}])",
      R"([1.0, 0.1, 123456789012345678901234567890, -0, 1E5])",
  };
  for (const char* doc : docs) {
    const auto value = nlohmann::json::parse(doc);
    const std::size_t size = compact_json(value).size();
    EXPECT_TRUE(compact_json_fits(value, size)) << doc;
    EXPECT_FALSE(compact_json_fits(value, size - 1)) << doc;
  }
}

// 200000 levels exceeds the bound anyway, so what matters is that measuring returns instead of
// crashing; 4096 pairs of brackets are exactly 8192 bytes and still fit.
TEST(LocalProject, DeepRequestIsMeasuredWithoutRecursion) {
  // Deep enough that a recursive writer would exhaust a worker's stack.
  const std::size_t levels = 200000;
  const auto deep = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  EXPECT_FALSE(review_request_fits(deep));
  const auto fitting = nlohmann::json::parse(std::string(4096, '[') + std::string(4096, ']'));
  EXPECT_TRUE(review_request_fits(fitting));
}

// Pins exact bytes: status reports an unsupported, unusable runner with sorted keys, and runner
// lines are compact JSON ending in one newline with the job id escaped as a JSON string.
TEST(LocalProject, FixedResults) {
  EXPECT_EQ(compact_json(status_object()),
            "{\"available\":false,\"capabilities\":[],\"connected\":false,\"error\":\"" +
                std::string(UNSUPPORTED_PLATFORM_MESSAGE) +
                "\",\"supported\":false,\"unusable\":true}");
  EXPECT_EQ(compact_json(accepted_result()), R"({"accepted":true})");
  EXPECT_EQ(wake_line(), "{\"type\":\"wake\"}\n");
  EXPECT_EQ(interrupt_line("job \"1\"\n"),
            "{\"jobId\":\"job \\\"1\\\"\\n\",\"type\":\"interrupt\"}\n");
}

// Throws while the lock is held so that unwinding marks the mutex broken; the catch keeps the
// exception from ending the test.
template <class T>
void break_lock(shell::PoisonableMutex<T>& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_broken());
}

// With a healthy lock both tasks give the unsupported-platform message. A bad KORVO_DESKTOP_URL
// makes prepare_task report the URL error instead. Once the lock is broken, both return the
// message the lock was built with.
TEST(LocalProject, SetupBodies) {
  SetupLock setup("Local setup is unavailable");
  EXPECT_EQ(setup_only_task(setup).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  ::setenv("KORVO_DESKTOP_URL", "https://", 1);
  EXPECT_EQ(prepare_task(setup).error(), "empty host");
  ::unsetenv("KORVO_DESKTOP_URL");
  EXPECT_EQ(prepare_task(setup).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  break_lock(setup);
  EXPECT_EQ(setup_only_task(setup).error(), "Local setup is unavailable");
  EXPECT_EQ(prepare_task(setup).error(), "Local setup is unavailable");
}

// Retries waitpid when a signal interrupts it; returns the exit code, or -1 when the child did not
// exit normally.
int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads the whole file as raw bytes; a missing file yields an empty string.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RunnerProcess, WritesTheWholeLineToARealChild) {
  testing::TempDir temp;
  const fs::path out = temp.path() / "out";
  // The child reads one line and writes it without its newline, so the file shows exactly what
  // preceded the terminator.
  Child child = start_reader("IFS= read -r l; printf '%s' \"$l\" > '" + out.string() + "'");
  ASSERT_GT(child.pid, 0);

  LocalRunnerShared shared;
  const fs::path dir = temp.path() / "conn";
  (*shared.runners.lock())->emplace(dir.string(), RunnerProcess(child.pid, child.stdin_fd));
  // The lookup uses the directory's string, the same key used with emplace.
  const auto reply = write_runner_line(dir, shared, interrupt_line(std::string(36, 'j')));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, accepted_result());
  (*shared.runners.lock())->clear();  // closes the pipe; the child has its line
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(slurp(out), "{\"jobId\":\"" + std::string(36, 'j') + "\",\"type\":\"interrupt\"}");
}

TEST(RunnerProcess, LongLineArrivesWhole) {
  testing::TempDir temp;
  const fs::path out = temp.path() / "out";
  Child child = start_reader("cat > '" + out.string() + "'");
  ASSERT_GT(child.pid, 0);
  RunnerProcess runner(child.pid, child.stdin_fd);
  // Larger than a pipe's buffer, so the write is taken in parts.
  const std::string line = std::string(1 << 20, 'x') + "\n";
  EXPECT_TRUE(runner.write_line(line));
  // Replacing the runner with one that has no input releases the old pipe, so cat sees end of
  // input and exits.
  runner = RunnerProcess(child.pid, -1);
  EXPECT_EQ(wait_exit(child.pid), 0);
  EXPECT_EQ(slurp(out), line);
}

// The child has already exited, so the pipe has no reader; the write must fail with the fixed
// sentence, both times, rather than kill the process.
TEST(RunnerProcess, GoneReaderIsAFailureNotASignal) {
  Child child = start_reader("exit 0");
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(wait_exit(child.pid), 0);
  LocalRunnerShared shared;
  const fs::path dir = "/nonexistent/conn";
  (*shared.runners.lock())->emplace(dir.string(), RunnerProcess(child.pid, child.stdin_fd));
  // The process survives the broken pipe and the reply is the fixed sentence.
  EXPECT_EQ(write_runner_line(dir, shared, wake_line()).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  EXPECT_EQ(write_runner_line(dir, shared, wake_line()).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  // A blocked SIGPIPE would be left pending; finding none means the write raised none.
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// Every lookup miss gives the unsupported-platform sentence: an empty registry, a runner without
// input, or a key differing only by a trailing slash. A path that is not valid UTF-8 and a broken
// registry lock each have their own message.
TEST(RunnerProcess, LookupCases) {
  LocalRunnerShared shared;
  const fs::path dir = "/data/local-execution/key/00000000-0000-0000-0000-000000000000";
  // Empty registry, and a runner without standard input.
  EXPECT_EQ(write_runner_line(dir, shared, wake_line()).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  (*shared.runners.lock())->emplace(dir.string(), RunnerProcess(1, -1));
  EXPECT_EQ(write_runner_line(dir, shared, wake_line()).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  // The key is compared exactly.
  EXPECT_EQ(write_runner_line(dir.string() + "/", shared, wake_line()).error(),
            UNSUPPORTED_PLATFORM_MESSAGE);
  EXPECT_EQ(write_runner_line(fs::path("/data/\xff"), shared, wake_line()).error(),
            "Invalid connection directory");
  break_lock(shared.runners);
  EXPECT_EQ(write_runner_line(dir, shared, wake_line()).error(),
            "Local runner state is unavailable");
}

}  // namespace
}  // namespace korvo
