#include <dirent.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/core/runtime.hpp"
#include "shell/core/task.hpp"

namespace shell {
namespace {

using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// A second launch builds the runtime and ends before any task: it must not
// pay for worker threads. Threads of earlier tests may still be ending, so
// the count can only be compared from above.
TEST(Runtime, WorkersStartWithTheFirstTaskNotWithTheRuntime) {
  const std::size_t before = thread_count();
  Runtime runtime;
  EXPECT_LE(thread_count(), before);

  std::promise<std::thread::id> ran;
  asio::post(io_context(runtime), [&] { ran.set_value(std::this_thread::get_id()); });
  auto worker = ran.get_future();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  EXPECT_NE(worker.get(), std::this_thread::get_id());
  runtime.shutdown();
}

TEST(Runtime, ShutdownBeforeAnyTaskStartsNoWorkers) {
  const std::size_t before = thread_count();
  Runtime runtime;
  runtime.shutdown();
  // The queue is gone with the shutdown; nothing can start workers on it.
  EXPECT_FALSE(post_to_runtime(runtime.impl(), [] {}));
  EXPECT_LE(thread_count(), before);
}

}  // namespace
}  // namespace shell
