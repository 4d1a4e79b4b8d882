/*
 * Pure helpers for choosing a project's folders. load_project_folders reads connection.json, picks
 * the project for an environment id with find_environment_project and takes its repository paths
 * with collect_folder_paths. select_folders and append_picked_folders turn the user's index
 * choices and picked folders into the final list, and project_message and selection_result shape
 * it as JSON. Both task bodies take the setup lock first and then answer unsupported.
 */
#include "src/local_runner/choose_project.hpp"

#include <algorithm>

#include "src/local_runner/local_file.hpp"
#include "src/local_runner/local_project.hpp"
#include "src/local_runner/local_request.hpp"
#include "src/local_runner/text.hpp"

namespace korvo {

// The limit counts scalar values, not bytes: 100 copies of "é" (200 bytes) pass, 101 fail; white
// space around the name counts too.
bool is_project_name(std::string_view name) {
  return !is_all_white_space(name) && count_scalar_values(name) <= MAX_PROJECT_NAME_CHARS;
}

// Returns a copy. With an id, the first project whose string environmentId equals it wins. Without
// one, the first project with no string environmentId wins, and a non-object counts as such, so
// [{"environmentId":"a"}, 5] gives 5.
std::optional<nlohmann::json> find_environment_project(
    const nlohmann::json* projects, const std::optional<std::string>& environment_id) {
  if (projects == nullptr || !projects->is_array()) return std::nullopt;
  for (const nlohmann::json& project : *projects) {
    const nlohmann::json* env = nullptr;
    if (project.is_object()) {
      const auto found = project.find("environmentId");
      if (found != project.end() && found->is_string()) env = &*found;
    }
    if (environment_id) {
      if (env != nullptr && env->get_ref<const std::string&>() == *environment_id) return project;
    } else if (env == nullptr) {
      return project;
    }
  }
  return std::nullopt;
}

// One malformed entry fails the whole list instead of being skipped; an empty array gives an empty
// list.
std::expected<std::vector<std::string>, std::string> collect_folder_paths(
    const nlohmann::json& repositories) {
  std::vector<std::string> paths;
  for (const nlohmann::json& repository : repositories) {
    const auto path = repository.is_object() ? repository.find("path") : repository.end();
    if (!repository.is_object() || path == repository.end() || !path->is_string()) {
      return std::unexpected(std::string("Project folder is unavailable"));
    }
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

std::expected<std::vector<std::string>, std::string> select_folders(
    const std::vector<std::uint64_t>& indexes, const std::vector<std::string>& folders) {
  std::vector<std::string> chosen;
  // The reservation is capped at MAX_SOURCE_FOLDERS + 1, so a long index list never reserves more
  // than that up front; the loop itself applies no cap.
  chosen.reserve(std::min(indexes.size(), MAX_SOURCE_FOLDERS + 1));
  for (const std::uint64_t index : indexes) {
    // One bad index rejects the whole selection: with three folders, index 3 asks the user to
    // choose again.
    if (index >= folders.size()) return std::unexpected(std::string(CHOOSE_AGAIN_MESSAGE));
    chosen.push_back(folders[static_cast<std::size_t>(index)]);
  }
  return chosen;
}

void append_picked_folders(std::vector<std::string>& folders,
                           const std::vector<std::string>& picked) {
  for (const std::string& raw : picked) {
    // Folders are compared after lossy conversion, so repeats within picked itself are dropped as
    // well.
    std::string folder = lossy_utf8(raw);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(std::move(folder));
    }
  }
}

std::expected<LoadedProject, std::string> load_project_folders(
    const std::filesystem::path& connection_dir, const std::optional<std::string>& environment_id) {
  auto doc = read_json_file(connection_dir / "connection.json");
  if (!doc) return std::unexpected(std::move(doc.error()));
  const nlohmann::json* projects = nullptr;
  if (doc->is_object()) {
    const auto found = doc->find("projects");
    if (found != doc->end() && found->is_array()) projects = &*found;
  }
  auto project = find_environment_project(projects, environment_id);
  // No matching project, including a file without a "projects" array, reads as not connected.
  if (!project) return std::unexpected(std::string(NOT_CONNECTED_MESSAGE));

  LoadedProject loaded;
  const nlohmann::json* repositories = nullptr;
  if (project->is_object()) {
    const auto name = project->find("name");
    // A missing or non-string name leaves name empty rather than failing.
    if (name != project->end() && name->is_string()) loaded.name = name->get<std::string>();
    const auto found = project->find("repositories");
    if (found != project->end() && found->is_array()) repositories = &*found;
  }
  // A missing repositories array and a malformed entry give different messages ("folders" versus
  // "folder").
  if (repositories == nullptr) {
    return std::unexpected(std::string("Project folders are unavailable"));
  }
  auto folders = collect_folder_paths(*repositories);
  if (!folders) return std::unexpected(std::move(folders.error()));
  loaded.folders = std::move(*folders);
  return loaded;
}

nlohmann::json project_message(const std::vector<std::string>& folders,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& environment_id) {
  nlohmann::json message = nlohmann::json::object();
  message["type"] = "project";
  message["folders"] = folders;
  // The runner message carries the trimmed name, while selection_result keeps the name untrimmed.
  if (name) message["name"] = std::string(trim_white_space(*name));
  if (environment_id) message["environmentId"] = *environment_id;
  return message;
}

nlohmann::json selection_result(const std::vector<std::string>& folders,
                                const std::optional<std::string>& name, const std::string& token) {
  nlohmann::json result = nlohmann::json::object();
  result["folders"] = folders;
  result["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
  result["selection"] = token;
  return result;
}

shell::Reply scratch_project_task(SetupLock& setup) {
  auto held = setup.lock();
  // A failure to take the lock is returned in place of the unsupported reply.
  if (!held) return std::unexpected(std::move(held.error()));
  return unsupported_reply();
}

shell::Reply create_project_task(const std::vector<std::string>& folders,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& environment_id,
                                 SetupLock& setup) {
  auto held = setup.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // No runner on this build takes it.
  [[maybe_unused]] const nlohmann::json message = project_message(folders, name, environment_id);
  return unsupported_reply();
}

}  // namespace korvo
