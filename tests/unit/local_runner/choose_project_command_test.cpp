/*
 * Drives the local_runner_choose_project command through the LocalApp fixture, whose test backend
 * answers folder pickers from a queue and records each picker's title. The fixture's helpers fill
 * in the workspace, read the per-workspace folder selection map directly, and write connection
 * files under the root folder. The tests follow a selection token through the pick, index, append,
 * load and create paths. They check which argument error comes first, when the picker is shown,
 * and that a failing call leaves the stored selection unchanged. They also pin the twenty-folder
 * limit and the 100-character project name limit.
 */
#include <future>

#include <gtest/gtest.h>

#include "src/local_runner/local_file.hpp"
#include "src/local_runner/local_request.hpp"
#include "tests/unit/local_runner/local_app.hpp"

namespace korvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Folders = std::vector<std::string>;

constexpr const char* WS = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr const char* OTHER_WS = "0a1b2c3d-0000-4000-8000-00000000000b";
// Create and scratch get past their own checks and then end on this message, so it marks a call
// that was accepted.
const std::string UNSUPPORTED(UNSUPPORTED_PLATFORM_MESSAGE);
// The reply to an unknown, foreign or out-of-range token or index.
const std::string AGAIN = "Choose your project folders again";

class ChooseProjectCommand : public testing::LocalApp {
 protected:
  shell::Reply choose(json args) {
    // Every call uses WS unless the test names another workspace.
    if (!args.contains("workspaceId")) args["workspaceId"] = WS;
    return call("local_runner_choose_project", std::move(args));
  }
  // A choose call whose picker answers `picked`; the reply's token.
  std::string pick(Folders picked, json args = json::object()) {
    // The answer has to be queued before the call, because the picker takes it from the queue
    // while the call runs.
    backend().queue_picker_answer(std::move(picked));
    args["selectOnly"] = true;
    const auto reply = choose(std::move(args));
    EXPECT_TRUE(reply && reply->is_object()) << (reply ? reply->dump() : reply.error());
    // On failure the reply is an empty string, after the expectation above has already recorded
    // the error.
    return reply && reply->is_object() ? (*reply)["selection"].get<std::string>() : std::string();
  }
  std::optional<FolderSelection> stored(const std::string& workspace = WS) {
    // A broken lock or an unknown workspace both give nullopt, so a test cannot tell them apart
    // through this helper.
    auto map = state_->folder_selections.lock();
    if (!map) return std::nullopt;
    const auto found = (*map)->find(workspace);
    if (found == (*map)->end()) return std::nullopt;
    return found->second;
  }
  // Counts every picker shown since the fixture started, so a test compares this number before and
  // after its calls.
  std::size_t pickers() { return backend().picker_titles().size(); }
  fs::path connection(std::string_view name, const std::string& content) {
    const fs::path dir = root() / name;
    testing::write_file(dir / "connection.json", content);
    return dir;
  }
};

// A token is exactly 64 lowercase hex characters.
bool is_token(const std::string& token) {
  return token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(ChooseProjectCommand, PickingStoresASelection) {
  // The repeated /src/a is dropped from the picker's answer, and the name argument is ignored
  // while selecting.
  backend().queue_picker_answer(Folders{"/src/a", "/src/b", "/src/a"});
  const auto reply = choose({{"selectOnly", true}, {"name", "ignored"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["folders"], json({"/src/a", "/src/b"}));
  EXPECT_EQ((*reply)["name"], json());
  const std::string token = (*reply)["selection"];
  EXPECT_TRUE(is_token(token)) << token;
  // Only folders, name and selection are returned.
  EXPECT_EQ(reply->size(), 3u);
  EXPECT_EQ(backend().picker_titles(), (Folders{"Source folders"}));
  ASSERT_TRUE(stored());
  EXPECT_EQ(stored()->selection, token);
  EXPECT_EQ(stored()->folders, (Folders{"/src/a", "/src/b"}));
}

TEST_F(ChooseProjectCommand, IndexesThenPickingAppend) {
  const std::string first = pick({"A", "B", "C"});
  backend().queue_picker_answer(Folders{"A", "D"});
  // Indexes copy stored folders in the given order, with repeats kept: {2, 0, 2} over A, B, C
  // gives C, A, C. The picked A is already present and is skipped, while D is appended.
  const auto reply =
      choose({{"selectOnly", true}, {"selection", first}, {"folderIndexes", {2, 0, 2}}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["folders"], json({"C", "A", "C", "D"}));
  const std::string second = (*reply)["selection"];
  EXPECT_NE(second, first);
  EXPECT_EQ(stored()->folders, (Folders{"C", "A", "C", "D"}));
  // The earlier token was replaced.
  EXPECT_EQ(choose({{"selection", first}}).error(), AGAIN);
  // Without folderIndexes, create uses all stored folders, so it reaches the unsupported-platform
  // step.
  EXPECT_EQ(choose({{"selection", second}}).error(), UNSUPPORTED);
}

TEST_F(ChooseProjectCommand, StaleTokensAndIndexesNeverReachThePicker) {
  // A token never issued is refused before any picker opens.
  EXPECT_EQ(choose({{"selectOnly", true}, {"selection", std::string(64, 'a')}}).error(), AGAIN);
  const std::string token = pick({"A", "B", "C"});
  const std::string other = pick({"X"}, {{"workspaceId", OTHER_WS}});
  const std::size_t shown = pickers();
  // From top to bottom: a token from another workspace, index 3 of three folders, an index at the
  // largest 64-bit value, a bad index on the create path, and WS written in uppercase. That last
  // case shows tokens are bound to the exact workspace text.
  const json bad_calls[] = {
      {{"selectOnly", true}, {"selection", other}},
      {{"selectOnly", true}, {"selection", token}, {"folderIndexes", {0, 3}}},
      {{"selectOnly", true}, {"selection", token}, {"folderIndexes", {UINT64_MAX}}},
      {{"selection", token}, {"folderIndexes", {3}}},
      {{"selectOnly", true},
       {"selection", token},
       {"workspaceId", "0A1B2C3D-0000-4000-8000-00000000000A"}},
  };
  for (const auto& args : bad_calls) EXPECT_EQ(choose(args).error(), AGAIN) << args.dump();
  EXPECT_EQ(pickers(), shown);
  EXPECT_EQ(stored()->selection, token);
  EXPECT_EQ(stored()->folders, (Folders{"A", "B", "C"}));
}

TEST_F(ChooseProjectCommand, CancelledPickerKeepsTheOldToken) {
  const std::string token = pick({"A"});
  backend().queue_picker_answer(std::nullopt);
  // A cancelled picker replies null rather than an error.
  EXPECT_EQ(choose({{"selectOnly", true}, {"selection", token}}), json(nullptr));
  EXPECT_EQ(stored()->selection, token);
  EXPECT_EQ(choose({{"selection", token}}).error(), UNSUPPORTED);
}

TEST_F(ChooseProjectCommand, TooManyFoldersKeepTheOldSelection) {
  const std::string token = pick({"A"});
  Folders many;
  for (int i = 0; i < 20; ++i) many.push_back("/f" + std::to_string(i));
  // The stored A plus twenty picked folders make 21, which is over the limit.
  backend().queue_picker_answer(many);
  EXPECT_EQ(choose({{"selectOnly", true}, {"selection", token}}).error(),
            "Choose up to 20 source folders");
  EXPECT_EQ(stored()->selection, token);
  // Exactly twenty pass.
  many.pop_back();
  // Nineteen picked folders plus the stored A make twenty, the most allowed.
  backend().queue_picker_answer(many);
  const auto reply = choose({{"selectOnly", true}, {"selection", token}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["folders"].size(), 20u);
}

TEST_F(ChooseProjectCommand, CreateUsesTheStoredFoldersAgainAndAgain) {
  const std::string token = pick({"A", "B"});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(choose({{"selection", token}, {"name", " My project "}}).error(), UNSUPPORTED);
  }
  // An explicit empty index list selects nothing, whereas leaving the key out keeps every stored
  // folder.
  EXPECT_EQ(choose({{"selection", token}, {"folderIndexes", json::array()}}).error(),
            "Choose at least one source folder");
  // Indexes without a token select nothing, so no folders remain.
  EXPECT_EQ(choose({{"folderIndexes", {0}}}).error(), "Choose at least one source folder");
  // An empty picker answer still stores a selection and issues a token, but that token cannot
  // create a project.
  const std::string empty = pick({}, {});
  EXPECT_EQ(stored()->folders, Folders{});
  EXPECT_EQ(choose({{"selection", empty}}).error(), "Choose at least one source folder");
}

TEST_F(ChooseProjectCommand, NameRuleOnEveryPath) {
  std::string hundred;
  // Each repeat is four bytes, so the limit counts characters rather than bytes: 100 repeats pass,
  // while one more character fails.
  for (int i = 0; i < 100; ++i) hundred += "\xF0\x9F\x98\x80";
  const std::string bad_name = "Enter a project name of up to 100 characters";
  for (const json& name : {json(""), json("   "), json(hundred + "x")}) {
    EXPECT_EQ(choose({{"name", name}, {"scratch", true}}).error(), bad_name);
    EXPECT_EQ(choose({{"name", name}, {"selectOnly", true}}).error(), bad_name);
    EXPECT_EQ(choose({{"name", name}, {"loadOnly", true}}).error(), bad_name);
  }
  // The name is checked before any picker or folder is touched, on all three paths.
  EXPECT_EQ(pickers(), 0u);
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_EQ(choose({{"name", hundred}, {"scratch", true}}).error(), UNSUPPORTED);
  // A null name passes, and so does a name padded with spaces around text.
  EXPECT_EQ(choose({{"name", nullptr}, {"scratch", true}}).error(), UNSUPPORTED);
  EXPECT_EQ(choose({{"name", "  a  "}, {"scratch", true}}).error(), UNSUPPORTED);
}

TEST_F(ChooseProjectCommand, ScratchLooksAtNothingElse) {
  // With scratch set, the other flags, the stale token and the out-of-range index are all ignored.
  EXPECT_EQ(choose({{"scratch", true},
                    {"selectOnly", true},
                    {"loadOnly", true},
                    {"selection", "stale"},
                    {"folderIndexes", {99}}})
                .error(),
            UNSUPPORTED);
  EXPECT_EQ(pickers(), 0u);
  EXPECT_FALSE(stored());
}

TEST_F(ChooseProjectCommand, LoadReadsTheConnectedProject) {
  // The folder name differs from WS; the file is matched to the workspace through its workspaceId
  // field.
  connection(
      "11111111-0000-4000-8000-000000000000",
      std::string("{\"workspaceId\":\"") + WS +
          R"(","projects":[{"environmentId":"env-1","name":"Shop","repositories":[{"path":"/r/a"},{"path":"/r/b"}]},)"
          R"({"environmentId":"env-2","name":7,"repositories":[]}]})");
  // Both flags: loaded, no picker.
  auto reply = choose(
      {{"loadOnly", true}, {"selectOnly", true}, {"environmentId", "env-1"}, {"name", "ignored"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["folders"], json({"/r/a", "/r/b"}));
  // The name argument is ignored, and the project's own name is returned.
  EXPECT_EQ((*reply)["name"], "Shop");
  EXPECT_EQ(pickers(), 0u);
  EXPECT_EQ(stored()->selection, (*reply)["selection"]);

  reply = choose({{"loadOnly", true}, {"environmentId", "env-2"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["folders"], json::array());
  // A name that is not a string is returned as null.
  EXPECT_EQ((*reply)["name"], json());

  EXPECT_EQ(choose({{"loadOnly", true}, {"environmentId", "env-3"}}).error(),
            "This project is not connected on this computer");
  // Every project has an id, so none is the one without.
  EXPECT_EQ(choose({{"loadOnly", true}}).error(), "This project is not connected on this computer");
}

TEST_F(ChooseProjectCommand, LoadOfTooManyRepositories) {
  std::string repositories;
  for (int i = 0; i < 21; ++i) {
    repositories += std::string(i ? "," : "") + "{\"path\":\"/r/" + std::to_string(i) + "\"}";
  }
  connection("11111111-0000-4000-8000-000000000000", std::string("{\"workspaceId\":\"") + WS +
                                                         "\",\"projects\":[{\"repositories\":[" +
                                                         repositories + "]}]}");
  // Loading applies the same twenty-folder limit and stores nothing when it fails.
  EXPECT_EQ(choose({{"loadOnly", true}}).error(), "Choose up to 20 source folders");
  EXPECT_FALSE(stored());
}

TEST_F(ChooseProjectCommand, TwentyFoldersPassAndTwentyOneDoNotHoweverChosen) {
  const std::string token = pick({"A"});
  // Repeats count toward the limit: 21 copies of index 0 are refused, while 20 pass.
  EXPECT_EQ(choose({{"selection", token}, {"folderIndexes", std::vector<int>(21, 0)}}).error(),
            "Choose up to 20 source folders");
  EXPECT_EQ(choose({{"selection", token}, {"folderIndexes", std::vector<int>(20, 0)}}).error(),
            UNSUPPORTED);

  const auto project = [](int folders) {
    std::string repositories;
    for (int i = 0; i < folders; ++i) {
      repositories += std::string(i ? "," : "") + "{\"path\":\"/r/" + std::to_string(i) + "\"}";
    }
    return std::string("{\"workspaceId\":\"") + WS + "\",\"projects\":[{\"repositories\":[" +
           repositories + "]}]}";
  };
  const std::string dir = "11111111-0000-4000-8000-000000000000";
  connection(dir, project(21));
  EXPECT_EQ(choose({{"loadOnly", true}}).error(), "Choose up to 20 source folders");
  connection(dir, project(20));
  const auto loaded = choose({{"loadOnly", true}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ((*loaded)["folders"].size(), 20u);
}

TEST_F(ChooseProjectCommand, LoadWithoutConnectionCreatesTheFolder) {
  // With no connection file, load creates the workspace folder and then reports the missing file.
  EXPECT_EQ(choose({{"loadOnly", true}}).error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_directory(root() / WS));
  // When an environmentId is given, a missing connection is reported as not connected instead of
  // as a file error.
  EXPECT_EQ(choose({{"loadOnly", true}, {"environmentId", "e"}}).error(),
            "This project is not connected on this computer");
}

TEST_F(ChooseProjectCommand, LoadOfBadFilesNeverChangesState) {
  const std::string token = pick({"A"});
  const fs::path dir = root() / WS;
  fs::create_directories(dir);
  struct Case {
    std::string content;
    std::string reply;
  };
  // The binary case's exact text is not pinned; it only has to be non-blank. The last case is one
  // byte over the file size limit.
  const Case cases[] = {
      {std::string("\0\xff\xfe binary", 10), ""},
      {"{\"projects\":[7]}", "Project folders are unavailable"},
      {"{\"projects\":[{\"repositories\":[{\"path\":false}]}]}", "Project folder is unavailable"},
      {std::string(MAX_LOCAL_FILE_BYTES + 1, ' '), "File is larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "connection.json", c.content);
    const auto reply = choose({{"loadOnly", true}});
    ASSERT_FALSE(reply);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply.error(), c.reply);
    }
    // Every failure text contains at least one character that is not a space.
    EXPECT_NE(reply.error().find_first_not_of(' '), std::string::npos);
  }
  fs::remove(dir / "connection.json");
  fs::create_directories(dir / "connection.json");
  EXPECT_EQ(choose({{"loadOnly", true}}).error(), "Is a directory (os error 21)");
  EXPECT_EQ(stored()->selection, token);
  EXPECT_EQ(stored()->folders, Folders{"A"});
}

TEST_F(ChooseProjectCommand, PickerHoldsNoLockAndNoWorker) {
  const std::string token = pick({"A"});
  // A picker that stays open...
  auto open = app_->invoke("main", "local_runner_choose_project",
                           {{"workspaceId", WS}, {"selectOnly", true}, {"selection", token}});
  // The count reaches two because pick already showed one picker.
  ASSERT_TRUE(app_->wait_until([&] { return pickers() == 2; }));
  // ...while other calls use the selections and the blocking pool.
  EXPECT_EQ(choose({{"selection", token}}).error(), UNSUPPORTED);
  connection("22222222-0000-4000-8000-000000000000",
             std::string("{\"workspaceId\":\"") + OTHER_WS +
                 R"(","projects":[{"repositories":[{"path":"/x"}]}]})");
  const auto loaded = choose({{"workspaceId", OTHER_WS}, {"loadOnly", true}});
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(stored(OTHER_WS)->folders, Folders{"/x"});
  backend().queue_picker_answer(Folders{"B"});
  ASSERT_EQ(open.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto reply = open.get();
  ASSERT_TRUE(reply) << reply.error();
  // The stored A is kept because the call gave no indexes, and the late answer B is appended.
  EXPECT_EQ((*reply)["folders"], json({"A", "B"}));
}

TEST_F(ChooseProjectCommand, BrokenSelectionLock) {
  const std::string token = pick({"A"});
  // Once the selection lock is broken, both reading a token and storing a new pick report it.
  break_lock(state_->folder_selections);
  EXPECT_EQ(choose({{"selection", token}}).error(), "Folder selection unavailable");
  backend().queue_picker_answer(Folders{"B"});
  EXPECT_EQ(choose({{"selectOnly", true}}).error(), "Folder selection unavailable");
  // Scratch and create need no selection lock.
  EXPECT_EQ(choose({{"scratch", true}}).error(), UNSUPPORTED);
}

TEST_F(ChooseProjectCommand, ArgumentTypes) {
  EXPECT_EQ(choose({{"selectOnly", "yes"}}).error(),
            "invalid args `selectOnly` for command `local_runner_choose_project`: invalid type: "
            "string \"yes\", expected a boolean");
  // A negative index fails while the arguments are read, before any picker opens.
  EXPECT_FALSE(choose({{"folderIndexes", {-1}}}));
  EXPECT_EQ(pickers(), 0u);
}

}  // namespace
}  // namespace korvo
