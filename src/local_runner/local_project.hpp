// The own checks, results and bodies of the local project commands.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/core/app_handle.hpp"
#include "shell/core/invoke.hpp"
#include "src/local_runner/state.hpp"

namespace korvo {

inline constexpr std::size_t MAX_REVIEW_REQUEST_BYTES = 8192;
inline constexpr std::array<std::string_view, 3> LOCAL_PROVIDERS = {"claude-code", "open-code",
                                                                    "codex"};

// 43 characters of the URL-safe Base64 alphabet.
bool is_connection_code(std::string_view code);
bool is_local_provider(std::string_view provider);
// Whether compact_json(value) is at most `limit` bytes long.
bool compact_json_fits(const nlohmann::json& value, std::size_t limit);
// Whether the compact JSON of a review request fits MAX_REVIEW_REQUEST_BYTES.
bool review_request_fits(const nlohmann::json& request);

nlohmann::json status_object();
nlohmann::json accepted_result();
// Runner input lines, line feed included.
std::string wake_line();
std::string interrupt_line(const std::string& job_id);

// Bodies, run on the blocking pool.
shell::Reply setup_only_task(SetupLock& setup);  // login_task, connect_task
shell::Reply prepare_task(SetupLock& setup);
shell::Reply disconnect_task(const shell::AppHandle& app, const std::string& workspace_id,
                             SetupLock& setup);
// Writes `line` to the runner of the workspace's connection, if there is one.
shell::Reply runner_line_task(const shell::AppHandle& app, const std::string& workspace_id,
                              const std::optional<std::string>& environment_id,
                              LocalRunnerShared& shared, const std::string& line);
// What remains once the connection directory is known.
shell::Reply write_runner_line(const std::filesystem::path& connection_dir,
                               LocalRunnerShared& shared, const std::string& line);
shell::Reply unsupported_reply();

}  // namespace korvo
