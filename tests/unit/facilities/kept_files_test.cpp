// Files the shell keeps (the window state, mimeapps.list): odd files in
// their place, growth, and what an interrupted write leaves.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/facilities/deep_link.hpp"
#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/window_state.hpp"
#include "shell/facilities/xdg.hpp"
#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;
using namespace std::chrono_literals;
namespace ws = shell::window_state;

// What stands where a kept file should be.
enum class Odd { fifo, device, directory, oversized };

// Gives the label shown in failure messages for each kind; the empty return after the switch is
// reached only for a value outside the four enumerators.
const char* name_of(Odd odd) {
  switch (odd) {
    case Odd::fifo:
      return "FIFO";
    case Odd::device:
      return "link to /dev/zero";
    case Odd::directory:
      return "directory";
    case Odd::oversized:
      return "file over 1 MiB";
  }
  return "";
}

// Creates the parent folders first, then puts the given kind at path, which must not exist yet:
// mkfifo, create_symlink and the JSON write all expect a free name. A failed ASSERT here returns
// from this helper only, and the calling test goes on.
void put_odd_file(const std::filesystem::path& path, Odd odd) {
  std::filesystem::create_directories(path.parent_path());
  switch (odd) {
    case Odd::fifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Odd::device:
      // A symlink to a device with no end of file, so a reader that follows it and ignores the
      // bound would read forever.
      std::filesystem::create_symlink("/dev/zero", path);
      break;
    case Odd::directory:
      std::filesystem::create_directory(path);
      break;
    case Odd::oversized:
      // Valid JSON all the way, so only the bound can refuse it.
      write_text(path, R"({"main": {"x": 7, "y": 7, "width": 900, "height": 700}, "pad": ")" +
                           std::string(xdg::MAX_KEPT_FILE_BYTES, 'a') + "\"}");
      break;
  }
}

// Listed in declaration order, so int(odd) runs from 0 to 3 and the names kept-0 to kept-3 below
// stand for fifo, device, directory and oversized.
constexpr Odd kOdd[] = {Odd::fifo, Odd::device, Odd::directory, Odd::oversized};

// Runs `start` on a thread of its own: a start that blocks fails the test
// instead of hanging it.
template <class F>
auto within_bound(F start, std::chrono::seconds bound = 15s) {
  using R = std::invoke_result_t<F>;
  // The caller and the detached thread both hold the promise, so it stays alive for as long as the
  // thread may still set it.
  auto promise = std::make_shared<std::promise<R>>();
  auto result = promise->get_future();
  std::thread([promise, start = std::move(start)]() mutable {
    promise->set_value(start());
  }).detach();
  // Opening a FIFO that has no writer, or reading an endless device, could block start for good.
  // This wait turns that into a failure after bound seconds, 15 by default.
  if (result.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "start-up did not end within " << bound.count() << " s";
    std::quick_exit(1);  // the blocked start holds this test's objects
  }
  // Moves the value out, so start may return a move-only type such as the unique_ptr of a started
  // app.
  return result.get();
}

TEST(KeptFileReader, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  // Each kind gets its own name, e.g. Odd::directory becomes kept-2, so nothing has to be removed
  // between kinds.
  for (Odd odd : kOdd) {
    const auto path = dir.path() / (std::string("kept-") + std::to_string(int(odd)));
    put_odd_file(path, odd);
    auto read = within_bound([&] { return xdg::read_file(path); });
    ASSERT_FALSE(read.has_value()) << name_of(odd);
    // The refusal must name the path it refused.
    EXPECT_NE(read.error().find(path.string()), std::string::npos) << read.error();
  }
  // The lower reader is checked directly for three kinds, and each gives its own fixed message.
  // kept-3 is refused at exactly MAX_KEPT_FILE_BYTES because its content is the pad plus the JSON
  // around it.
  EXPECT_EQ(read_regular_file(dir.path() / "kept-0", 100).error(), "Not a regular file");
  EXPECT_EQ(read_regular_file(dir.path() / "kept-2", 100).error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_regular_file(dir.path() / "kept-3", xdg::MAX_KEPT_FILE_BYTES).error(),
            "File is larger than 1 MiB");
  // A file that is not there is no error: the result holds an empty optional.
  auto missing = xdg::read_file(dir.path() / "missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST(KeptFileReader, ReadsNoFurtherThanTheBoundWhenTheSizeIsUnknown) {
  // /proc files report size 0 and are read until their end or the bound.
  auto read = read_regular_file("/proc/self/maps", 64);
  // This process's maps listing is longer than 64 bytes, so the reader must stop at the bound and
  // refuse rather than trust the reported size of 0.
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "File is larger than 64 bytes");
}

// Each test gets a fresh temporary folder with XDG_CONFIG_HOME and XDG_DATA_HOME pointed into it,
// so the state file and mimeapps.list land there. dir is declared before env because env's
// initializer reads dir.path().
class KeptFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv env{{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_DATA_HOME", (dir.path() / "data").string()}};

  // The file in which the window-state facility keeps its records for this app's identifier.
  std::filesystem::path state_file() const {
    return dir.path() / "config" / "test.korvo.facilities" / ".window-state.json";
  }
  std::filesystem::path mimeapps() const { return dir.path() / "config" / "mimeapps.list"; }

  // Starts an app with the window-state and deep-link facilities and a main window of 800 by 600,
  // the size a test sees when nothing is restored. With register_schemes set, the schemes are
  // registered after the window is made; a failed window creation returns before that step. On
  // failure the test is marked failed and nullptr is returned.
  std::unique_ptr<headless::TestApp> start(bool register_schemes = false) {
    auto ctx = context();
    // Lets the page call save_window_state, which the stale-temporary test invokes.
    grant(ctx.access.table, {"plugin:window-state|save_window_state"});
    auto app = headless::TestApp::start([ctx, register_schemes](BackendFactory backend) {
      AppBuilder builder;
      builder.facility(std::make_unique<WindowStateFacility>(0x37));
      builder.facility(std::make_unique<DeepLinkFacility>());
      builder.setup([register_schemes](const AppHandle& app) -> Outcome {
        auto made =
            app.create_window({.label = "main", .url = kLocalPage, .width = 800, .height = 600});
        if (!made || !register_schemes) return made;
        return app.facility<DeepLinkFacility>()->register_schemes(app);
      });
      return builder.build(ctx, std::move(backend));
    });
    EXPECT_TRUE(app.has_value());
    return app ? std::move(*app) : nullptr;
  }

  // Tests read the state file only after this returns, so they rely on the shutdown having written
  // it by then.
  void exit(headless::TestApp& app) {
    app.backend().request_exit(std::nullopt);
    ASSERT_TRUE(app.wait_for_end().has_value());
  }
};

TEST_F(KeptFilesTest, AnOddWindowStateFileStartsWithDefaultsAndSaysSo) {
  for (Odd odd : kOdd) {
    SCOPED_TRACE(name_of(odd));
    // Clears what the previous kind left, e.g. a directory, because put_odd_file needs a free
    // name.
    std::filesystem::remove_all(state_file());
    put_odd_file(state_file(), odd);
    ::testing::internal::CaptureStderr();
    // stderr is captured across the start, since that is where the reason for not restoring is
    // printed.
    auto app = within_bound([&] { return start(); });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app);
    auto window = app->backend().window("main");
    ASSERT_TRUE(window.has_value());
    // 800 by 600 are the sizes from start's setup, so nothing was taken from the odd file.
    EXPECT_EQ(window->geometry.width, 800);
    EXPECT_EQ(window->geometry.height, 600);
    EXPECT_NE(said.find("window state not restored: failed to read " + state_file().string()),
              std::string::npos)
        << said;
    app->backend().request_exit(std::nullopt);
    EXPECT_TRUE(app->wait_for_end().has_value());
  }
}

TEST_F(KeptFilesTest, AnOddMimeappsListIsLeftAloneAndStartGoesOn) {
  for (Odd odd : kOdd) {
    SCOPED_TRACE(name_of(odd));
    std::filesystem::remove_all(mimeapps());
    put_odd_file(mimeapps(), odd);
    // symlink_status looks at the link itself, so the link to /dev/zero is compared as a link, and
    // a replacement by a regular file would show.
    const auto before = std::filesystem::symlink_status(mimeapps()).type();
    ::testing::internal::CaptureStderr();
    auto app = within_bound([&] { return start(true); });
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(app);
    EXPECT_TRUE(app->backend().window("main").has_value());
    EXPECT_NE(said.find("default handler not registered: failed to read " + mimeapps().string()),
              std::string::npos)
        << said;
    EXPECT_EQ(std::filesystem::symlink_status(mimeapps()).type(), before);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "data" / "applications" /
                                        handler_desktop_id("test.korvo.facilities")))
        << "the handler entry is still written";
    exit(*app);
  }
}

TEST_F(KeptFilesTest, MoreRecordsThanTheBoundKeepTheMostRecentAndMain) {
  nlohmann::json file = nlohmann::json::object();
  // count is MAX_RECORDS + 100 children with use counts 10 to count + 9, so together with main
  // there are 101 records more than the bound.
  const std::size_t count = ws::MAX_RECORDS + 100;
  for (std::size_t i = 0; i < count; ++i) {
    file["child-" + std::to_string(i)] = {
        {"x", 1}, {"y", 1}, {"width", 300}, {"height", 200}, {"used", i + 10}};
  }
  // The oldest of all, and yet kept.
  file["main"] = {{"x", 30}, {"y", 40}, {"width", 640}, {"height", 480}, {"used", 1}};
  write_text(state_file(), file.dump());

  auto app = start();
  // 640 comes from main's stored record, so the oldest record was still read and applied.
  EXPECT_EQ(app->backend().window("main")->geometry.width, 640);
  exit(*app);

  // parse_stored returns the records together with their use counts.
  auto kept = ws::parse_stored(read_text(state_file()));
  EXPECT_EQ(kept.records.size(), ws::MAX_RECORDS);
  EXPECT_TRUE(kept.records.contains("main"));
  // The newest child records, all of them.
  for (std::size_t i = count - (ws::MAX_RECORDS - 1); i < count; ++i) {
    EXPECT_TRUE(kept.records.contains("child-" + std::to_string(i))) << i;
  }
  // With count - MAX_RECORDS = 100, child-100 is the newest child left out. Children 101 to
  // MAX_RECORDS + 99 fill the MAX_RECORDS - 1 places beside main.
  EXPECT_FALSE(kept.records.contains("child-" + std::to_string(count - ws::MAX_RECORDS)));
  // Main was used in this run, so it is now the most recent.
  std::uint64_t newest = 0;
  // Finds the highest use count among all kept records.
  for (const auto& [label, used] : kept.used) newest = std::max(newest, used);
  EXPECT_EQ(kept.used.at("main"), newest);
}

TEST_F(KeptFilesTest, AUseCountAtTheTopOfItsRangeNeverMakesNewWindowsTheOldest) {
  nlohmann::json file = nlohmann::json::object();
  // MAX_RECORDS - 2 children, plus child-top and main, fill the file to exactly the bound, so the
  // one new window forces one record out.
  for (std::size_t i = 0; i + 2 < ws::MAX_RECORDS; ++i) {
    file["child-" + std::to_string(i)] = {
        {"x", 1}, {"y", 1}, {"width", 300}, {"height", 200}, {"used", i + 10}};
  }
  // child-top carries the highest count a uint64 can hold, so a new count cannot simply be one
  // more than it.
  file["child-top"] = {{"x", 1},
                       {"y", 1},
                       {"width", 300},
                       {"height", 200},
                       {"used", std::numeric_limits<std::uint64_t>::max()}};
  file["main"] = {{"x", 30}, {"y", 40}, {"width", 640}, {"height", 480}, {"used", 1}};
  write_text(state_file(), file.dump());

  auto app = start();
  ASSERT_TRUE(app->handle().create_window({.label = "child-new", .url = kLocalPage}));
  exit(*app);

  auto kept = ws::parse_stored(read_text(state_file()));
  EXPECT_EQ(kept.records.size(), ws::MAX_RECORDS);
  EXPECT_TRUE(kept.records.contains("child-new"));
  EXPECT_TRUE(kept.records.contains("child-top"));
  EXPECT_FALSE(kept.records.contains("child-0"));  // the least recently used
  // The new window must still rank newer, which can only hold if child-top's stored count is no
  // longer the maximum.
  EXPECT_GT(kept.used.at("child-new"), kept.used.at("child-top"));
}

TEST_F(KeptFilesTest, ManyWindowsNeverOutgrowTheReader) {
  auto app = start();
  // Makes twice as many windows as the bound, so the writer must drop records while every label is
  // at its longest.
  for (int i = 0; i < int(ws::MAX_RECORDS) * 2; ++i) {
    // Labels as long as a record may have, each escaped six-fold.
    std::string label = std::to_string(i) + "-";
    // Pads the label up to MAX_LABEL_BYTES after the numeric prefix, which keeps every label
    // distinct. For example, label 12- is three bytes, so MAX_LABEL_BYTES - 3 control bytes
    // follow.
    label += std::string(ws::MAX_LABEL_BYTES - label.size(), '\x01');
    ASSERT_TRUE(app->handle().create_window({.label = label, .url = kLocalPage}));
  }
  exit(*app);
  const auto text = read_text(state_file());
  // The worst-case file must still fit below the reader's bound, or the next start could not read
  // it back.
  EXPECT_LT(text.size(), xdg::MAX_KEPT_FILE_BYTES);
  EXPECT_EQ(ws::parse(text).size(), ws::MAX_RECORDS);
  EXPECT_TRUE(ws::parse(text).contains("main"));
}

pid_t ended_process() {
  // The child exits at once and is reaped before its pid is returned, so the pid names a process
  // that has ended.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST_F(KeptFilesTest, AStaleTemporaryFileGoesAtTheNextSave) {
  const auto folder = state_file().parent_path();
  const std::string base = ".window-state.json.tmp-";
  // Temporary names are the base, then a pid, a dash and a number; this one carries the ended pid.
  const auto stale = folder / (base + std::to_string(ended_process()) + "-4");
  // This name uses this very process's pid, and it is expected to go as well.
  const auto own_old = folder / (base + std::to_string(::getpid()) + "-900000");
  const auto live = folder / (base + "1-2");  // pid 1 runs: may still be writing
  // These names either do not fit the pattern, belong to another kept file, or carry a pid that
  // still runs, and all of them must stay.
  const std::filesystem::path foreign[] = {folder / (base + "x-1"), folder / (base + "12"),
                                           folder / "mimeapps.list.tmp-1-1", live};
  for (const auto& path : {stale, own_old}) write_text(path, "{");
  for (const auto& path : foreign) write_text(path, "{");

  auto app = start();
  EXPECT_TRUE(std::filesystem::exists(stale)) << "nothing goes before a write";
  // Saving through the page command is the step that sweeps the folder.
  EXPECT_EQ(app->call("main", "plugin:window-state|save_window_state", {{"flags", 0x37}}),
            Reply(nullptr));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_FALSE(std::filesystem::exists(own_old));
  for (const auto& path : foreign) EXPECT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_TRUE(ws::parse(read_text(state_file())).contains("main"));
  exit(*app);
}

TEST_F(KeptFilesTest, AStaleTemporaryFileOfMimeappsGoesAtItsNextWrite) {
  const auto stale =
      dir.path() / "config" / ("mimeapps.list.tmp-" + std::to_string(ended_process()) + "-0");
  write_text(stale, "[Default");
  // The same sweep runs for mimeapps.list's own temporary names when that file is written
  // atomically.
  ASSERT_TRUE(xdg::write_file_atomically(mimeapps(), "[Default Applications]\n", false));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(read_text(mimeapps()), "[Default Applications]\n");
}

TEST_F(KeptFilesTest, EveryClosedWindowIsSavedOnTheBlockingPool) {
  auto app = start();
  // Widths 100 to 119 tell each child's record apart.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(app->handle().create_window(
        {.label = "child-" + std::to_string(i), .url = kLocalPage, .width = 100.0 + i}));
  }
  for (int i = 0; i < 20; ++i) app->backend().request_close("child-" + std::to_string(i));
  // Saves run off the loop, so the test polls the file until child-19's record shows its width of
  // 119.
  ASSERT_TRUE(app->wait_until([&] {
    auto saved = ws::parse(read_text(state_file()));
    return saved.contains("child-19") && saved.at("child-19").width == 119;
  }));
  exit(*app);
}

}  // namespace
