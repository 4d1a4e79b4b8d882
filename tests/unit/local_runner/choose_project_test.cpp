/*
 * Unit-tests the pure pieces behind choosing a project: name validation, finding a project by
 * environment id, collecting and selecting folder paths, appending picked folders, building the
 * project message and the selection reply, reading a connection file, and the scratch and create
 * bodies under a setup lock. Each helper is called directly with hand-built JSON or folder lists,
 * so every error's exact text is checked without the app or a picker.
 */
#include "src/local_runner/choose_project.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "src/lib/shared.hpp"
#include "src/local_runner/local_request.hpp"
#include "tests/unit/local_runner/temp_dir.hpp"

namespace korvo {
namespace {

using nlohmann::json;
using Folders = std::vector<std::string>;

TEST(ChooseProject, ProjectName) {
  struct Case {
    std::string name;
    bool valid;
  };
  std::string hundred_wide;
  for (int i = 0; i < 100; ++i) hundred_wide += "\xF0\x9F\x98\x80";
  // A name is refused only when it is blank or longer than 100 characters. Length is counted
  // before trimming, so 100 x's plus a space fail.
  const Case cases[] = {
      {"a", true},
      {"  a  ", true},
      {hundred_wide, true},
      {hundred_wide + "a", false},
      {std::string(100, 'x'), true},
      {std::string(99, 'x') + " ", true},
      {std::string(100, 'x') + " ", false},  // counted untrimmed
      {"", false},
      {"    ", false},
      {"\u3000\t\n", false},
      {"\u200b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_project_name(c.name), c.valid) << c.name;
}

TEST(ChooseProject, FindEnvironmentProject) {
  const json projects = json::parse(R"([
    7,
    {"environmentId": "e1", "name": "one"},
    {"environmentId": 5, "name": "numbered"},
    {"environmentId": "e1", "name": "second e1"},
    {"name": "none"}
  ])");
  // With no id asked for, the first element without a string environmentId is taken, and that
  // includes a non-object such as 7.
  EXPECT_EQ(*find_environment_project(&projects, std::nullopt), json(7));
  EXPECT_EQ((*find_environment_project(&projects, "e1"))["name"], "one");
  // Matching is exact and case-sensitive, and a numeric id never matches its text.
  EXPECT_FALSE(find_environment_project(&projects, "E1"));
  EXPECT_FALSE(find_environment_project(&projects, "5"));
  const json named = json::parse(R"([{"environmentId":"e1"},{"environmentId":null,"name":"n"}])");
  // A null environmentId counts as no id.
  EXPECT_EQ((*find_environment_project(&named, std::nullopt))["name"], "n");
  const json only_ids = json::parse(R"([{"environmentId":"e1"}])");
  EXPECT_FALSE(find_environment_project(&only_ids, std::nullopt));
  // A missing list or an empty one finds nothing.
  EXPECT_FALSE(find_environment_project(nullptr, std::nullopt));
  const json empty = json::array();
  EXPECT_FALSE(find_environment_project(&empty, std::nullopt));
}

TEST(ChooseProject, CollectFolderPaths) {
  EXPECT_EQ(
      *collect_folder_paths(json::parse(R"([{"path":"/a"},{"path":"/b","x":1},{"path":"/a"}])")),
      (Folders{"/a", "/b", "/a"}));
  EXPECT_TRUE(collect_folder_paths(json::array())->empty());
  // A single entry without a string path fails the whole list.
  for (const char* bad :
       {R"([{"path":"/a"},{"path":3}])", R"([{"path":"/a"},"/b"])", R"([{}])", R"([null])"}) {
    EXPECT_EQ(collect_folder_paths(json::parse(bad)).error(), "Project folder is unavailable")
        << bad;
  }
}

TEST(ChooseProject, SelectFolders) {
  const Folders abc{"A", "B", "C"};
  // Indexes may repeat and reorder, and one index past the end fails the whole call, as does any
  // index into an empty list.
  EXPECT_EQ(*select_folders({2, 0, 2}, abc), (Folders{"C", "A", "C"}));
  EXPECT_TRUE(select_folders({}, abc)->empty());
  EXPECT_EQ(select_folders({0, 3}, abc).error(), CHOOSE_AGAIN_MESSAGE);
  EXPECT_EQ(select_folders({UINT64_MAX}, abc).error(), CHOOSE_AGAIN_MESSAGE);
  EXPECT_EQ(select_folders({0}, {}).error(), CHOOSE_AGAIN_MESSAGE);
}

TEST(ChooseProject, PickedFoldersAreAddedOnce) {
  Folders folders{"C", "A", "C"};
  // Only exact byte-for-byte repeats are skipped, both within the picked list and against the
  // folders already held, so d and D/ are kept beside D.
  append_picked_folders(folders, {"A", "D", "D", "d", "D/"});
  EXPECT_EQ(folders, (Folders{"C", "A", "C", "D", "d", "D/"}));
  Folders lossy;
  // The invalid byte is replaced by the same bytes the second path holds, so the two become
  // duplicates and only one is kept.
  append_picked_folders(lossy, {"/x\xff", "/x\xEF\xBF\xBD"});
  EXPECT_EQ(lossy, (Folders{"/x\xEF\xBF\xBD"}));
}

TEST(ChooseProject, ProjectMessage) {
  // The name is trimmed, repeated folders are kept, and a missing name or environment leaves its
  // key out.
  EXPECT_EQ(
      project_message({"/a", "/a"}, "  n  ", "env"),
      json::parse(R"({"type":"project","folders":["/a","/a"],"name":"n","environmentId":"env"})"));
  EXPECT_EQ(project_message({"/a"}, std::nullopt, std::nullopt),
            json::parse(R"({"type":"project","folders":["/a"]})"));
}

TEST(ChooseProject, SelectionResult) {
  // Keys come out in a fixed order, and a missing name is written as null.
  EXPECT_EQ(selection_result({"/a"}, std::nullopt, "tok").dump(),
            R"({"folders":["/a"],"name":null,"selection":"tok"})");
  EXPECT_EQ(selection_result({}, "n", "tok").dump(),
            R"({"folders":[],"name":"n","selection":"tok"})");
}

TEST(ChooseProject, LoadProjectFolders) {
  testing::TempDir temp;
  const auto dir = temp.path();
  struct Case {
    std::string content;
    std::optional<std::string> environment;
    std::expected<LoadedProject, std::string> expected;
  };
  const auto loaded = [](Folders folders, std::optional<std::string> name) {
    return std::expected<LoadedProject, std::string>(
        LoadedProject{std::move(folders), std::move(name)});
  };
  const auto failed = [](std::string text) {
    return std::expected<LoadedProject, std::string>(std::unexpect, std::move(text));
  };
  const std::string not_connected(NOT_CONNECTED_MESSAGE);
  // From top to bottom: a match without an id, a non-string name read as none, an id-only project
  // with no id asked for, projects that are not an array, a top-level array, and bad repositories
  // or paths.
  const Case cases[] = {
      {R"({"projects":[{"name":"P","repositories":[{"path":"/a"},{"path":"/b"}]}]})", std::nullopt,
       loaded({"/a", "/b"}, "P")},
      {R"({"projects":[{"environmentId":"e","name":4,"repositories":[]}]})", "e", loaded({}, {})},
      {R"({"projects":[{"environmentId":"e","repositories":[]}]})", std::nullopt,
       failed(not_connected)},
      {R"({"projects":{}})", std::nullopt, failed(not_connected)},
      {R"([])", std::nullopt, failed(not_connected)},
      {R"({"projects":[7]})", std::nullopt, failed("Project folders are unavailable")},
      {R"({"projects":[{"repositories":{}}]})", std::nullopt,
       failed("Project folders are unavailable")},
      {R"({"projects":[{"repositories":[{"path":1}]}]})", std::nullopt,
       failed("Project folder is unavailable")},
      // The reader's own text, unchanged.
      {"{\"projects\": [", std::nullopt, failed(parse_json("{\"projects\": [").error())},
      {"{} x", std::nullopt, failed(parse_json("{} x").error())},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "connection.json", c.content);
    auto got = load_project_folders(dir, c.environment);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.content;
    if (got) {
      EXPECT_EQ(got->folders, c.expected->folders) << c.content;
      EXPECT_EQ(got->name, c.expected->name) << c.content;
    } else {
      EXPECT_EQ(got.error(), c.expected.error()) << c.content;
    }
  }
  testing::write_file(dir / "connection.json", "{\"projects\": [");
  // The parser's message ends with where it stopped: column 14 is just past the last character of
  // this text.
  EXPECT_TRUE(load_project_folders(dir, std::nullopt).error().ends_with(" at line 1 column 14"));
  std::filesystem::remove(dir / "connection.json");
  // A missing file gives the system's error text.
  EXPECT_EQ(load_project_folders(dir, std::nullopt).error(),
            "No such file or directory (os error 2)");
}

TEST(ChooseProject, Bodies) {
  SetupLock setup("Local setup is unavailable");
  // With the lock whole, both bodies get past it and then report the unsupported platform.
  EXPECT_EQ(scratch_project_task(setup).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  EXPECT_EQ(create_project_task({"/a"}, " n ", "e", setup).error(), UNSUPPORTED_PLATFORM_MESSAGE);
  // An exception thrown while the lock is held leaves it broken.
  try {
    auto held = setup.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // From then on, both bodies answer with the lock's own message.
  EXPECT_EQ(scratch_project_task(setup).error(), "Local setup is unavailable");
  EXPECT_EQ(create_project_task({"/a"}, std::nullopt, std::nullopt, setup).error(),
            "Local setup is unavailable");
}

}  // namespace
}  // namespace korvo
