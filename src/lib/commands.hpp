// The program's page commands as the dispatcher calls them, with their slots
// already filled. Inline commands reply through `call`, possibly later; task
// commands return their reply. Include only from .cpp files (brings Asio).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/invoke.hpp"
#include "shell/core/task.hpp"
#include "src/lib/auth_state.hpp"
#include "src/local_runner/state.hpp"

namespace korvo {

using shell::Reply;
using shell::Task;

// Inline, on the main thread.
void open_external(shell::Invoke call, std::string url);
void desktop_notification_settings(shell::Invoke call);
void open_child_window(shell::Invoke call, std::string path);
void start_desktop_auth(shell::Invoke call, AuthState& state);

// Tasks on the async runtime.
Task<Reply> desktop_notification_send(shell::AppHandle app, std::string title, std::string body,
                                      std::optional<std::string> task_path);
Task<Reply> desktop_notification_permission(shell::AppHandle app, bool request);

struct LocalCall {
  shell::AppHandle app;
  shell::Window window;
  std::string workspace_id;
  std::optional<std::string> environment_id;
  // As the call arrived, and the calling document's origin.
  std::expected<std::string, std::string> window_url;
  std::string document_origin;
};

// Has no blocking work: its task answers from the worker it runs on.
Reply local_runner_status(const LocalCall& call, LocalRunnerState& state);
Task<Reply> local_runner_review(LocalCall call, nlohmann::json request);
Task<Reply> local_runner_usage(LocalCall call, nlohmann::json request);
Task<Reply> local_runner_login(LocalCall call, LocalRunnerState& state, std::string provider);
Task<Reply> local_runner_connect(LocalCall call, LocalRunnerState& state, std::string code);
Task<Reply> local_runner_prepare(LocalCall call, LocalRunnerState& state);
Task<Reply> local_runner_disconnect(LocalCall call, LocalRunnerState& state);
Task<Reply> local_runner_project_branches(LocalCall call);  // environment_id always set
Task<Reply> local_runner_wake(LocalCall call, LocalRunnerState& state);
Task<Reply> local_runner_interrupt(LocalCall call, LocalRunnerState& state, std::string job_id);

struct ChooseProjectArgs {
  std::optional<std::string> selection;
  bool select_only = false;
  std::optional<std::vector<std::uint64_t>> folder_indexes;
  std::optional<std::string> name;
  bool load_only = false;
  bool scratch = false;
};
Task<Reply> local_runner_choose_project(LocalCall call, LocalRunnerState& state,
                                        ChooseProjectArgs args);

}  // namespace korvo
