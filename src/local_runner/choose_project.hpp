// The pieces of the project folder choice that need no running app.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/app_handle.hpp"
#include "shell/core/invoke.hpp"
#include "src/local_runner/state.hpp"

namespace korvo {

inline constexpr std::size_t MAX_PROJECT_NAME_CHARS = 100;
inline constexpr std::size_t MAX_SOURCE_FOLDERS = 20;
inline constexpr std::size_t SELECTION_TOKEN_BYTES = 32;

inline constexpr std::string_view CHOOSE_AGAIN_MESSAGE = "Choose your project folders again";

// Not empty, not only White_Space, at most 100 characters untrimmed.
bool is_project_name(std::string_view name);

// The project of `environment_id`, or without one the first element whose
// "environmentId" is missing or not a string. `projects` may be null.
std::optional<nlohmann::json> find_environment_project(
    const nlohmann::json* projects, const std::optional<std::string>& environment_id);

// The "path" strings of `repositories`, in order.
std::expected<std::vector<std::string>, std::string> collect_folder_paths(
    const nlohmann::json& repositories);

// The folders at `indexes`, in their order, repeats kept.
std::expected<std::vector<std::string>, std::string> select_folders(
    const std::vector<std::uint64_t>& indexes, const std::vector<std::string>& folders);

// Appends each picked folder not already present (byte equality).
void append_picked_folders(std::vector<std::string>& folders,
                           const std::vector<std::string>& picked);

// The folders and name of the project loaded from `connection_dir`.
struct LoadedProject {
  std::vector<std::string> folders;
  std::optional<std::string> name;
};
std::expected<LoadedProject, std::string> load_project_folders(
    const std::filesystem::path& connection_dir, const std::optional<std::string>& environment_id);

// The message the create body builds for the runner.
nlohmann::json project_message(const std::vector<std::string>& folders,
                               const std::optional<std::string>& name,
                               const std::optional<std::string>& environment_id);

nlohmann::json selection_result(const std::vector<std::string>& folders,
                                const std::optional<std::string>& name, const std::string& token);

// Bodies, run on the blocking pool.
shell::Reply scratch_project_task(SetupLock& setup);
shell::Reply create_project_task(const std::vector<std::string>& folders,
                                 const std::optional<std::string>& name,
                                 const std::optional<std::string>& environment_id,
                                 SetupLock& setup);

}  // namespace korvo
