/*
 * Routes page commands by name through two static tables. Inline commands run at once on the
 * borrowed Invoke. Task commands are spawned as coroutines whose Reply, or caught exception,
 * answers the call when they end. Each runner first fills its argument slots from the call, and
 * the first failing slot ends it with that slot's error text before the command runs. Both
 * command_run and invoke_handler look in the inline table first, so they agree on every name.
 */
#include "src/lib/dispatcher.hpp"

#include <functional>
#include <string_view>
#include <unordered_map>

#include "shell/core/args.hpp"
#include "src/lib/commands.hpp"
#include "src/local_tray/state.hpp"

namespace korvo {
namespace {

namespace args = shell::args;

// Fills one slot; the first failing slot ends the call with its text.
#define TASK_SLOT(name, expr)                                       \
  auto name##_slot = (expr);                                        \
  if (!name##_slot) co_return std::unexpected(name##_slot.error()); \
  auto name = std::move(*name##_slot)

// The inline twin of TASK_SLOT. Inline runners return nothing, so a failed slot is rejected on
// `call` directly and the runner returns. It needs a variable named `call` in scope.
#define INLINE_SLOT(name, expr)       \
  auto name##_slot = (expr);          \
  if (!name##_slot) {                 \
    call.reject(name##_slot.error()); \
    return;                           \
  }                                   \
  auto name = std::move(*name##_slot)

void run_open_external(shell::Invoke& call) {
  INLINE_SLOT(url, args::required_string(call, "url"));
  open_external(call, std::move(url));
}

void run_desktop_notification_settings(shell::Invoke& call) { desktop_notification_settings(call); }

void run_open_child_window(shell::Invoke& call) {
  INLINE_SLOT(path, args::required_string(call, "path"));
  open_child_window(call, std::move(path));
}

// A missing managed AuthState rejects the call before the sign-in starts.
void run_start_desktop_auth(shell::Invoke& call) {
  INLINE_SLOT(state, args::state<AuthState>(call));
  start_desktop_auth(call, *state);
}

// Slots are filled in the order title, body, taskPath, so a call missing both title and body is
// answered with the title's error.
Task<Reply> run_desktop_notification_send(shell::Invoke call) {
  TASK_SLOT(title, args::required_string(call, "title"));
  TASK_SLOT(body, args::required_string(call, "body"));
  TASK_SLOT(task_path, args::optional_string(call, "taskPath"));
  co_return co_await desktop_notification_send(call.app(), std::move(title), std::move(body),
                                               std::move(task_path));
}

Task<Reply> run_desktop_notification_permission(shell::Invoke call) {
  TASK_SLOT(request, args::required_bool(call, "request"));
  co_return co_await desktop_notification_permission(call.app(), request);
}

// The slots that every local command starts with.
struct LocalSlots {
  LocalRunnerState* state = nullptr;
  LocalCall call;
};

// Builds the common LocalCall. The state slot is filled only when with_state is set, and
// workspaceId is always required. environmentId is read only when with_environment is set and is
// left empty otherwise. The window URL is passed as the call reports it, error included, together
// with the page's origin.
std::expected<LocalSlots, std::string> local_slots(const shell::Invoke& call, bool with_state,
                                                   bool with_environment = true) {
  LocalRunnerState* state = nullptr;
  if (with_state) {
    auto found = args::state<LocalRunnerState>(call);
    if (!found) return std::unexpected(found.error());
    state = *found;
  }
  auto workspace = args::required_string(call, "workspaceId");
  if (!workspace) return std::unexpected(workspace.error());
  std::optional<std::string> environment;
  if (with_environment) {
    auto given = args::optional_string(call, "environmentId");
    if (!given) return std::unexpected(given.error());
    environment = std::move(*given);
  }
  return LocalSlots{
      state, LocalCall{call.app(), call.window(), std::move(*workspace), std::move(environment),
                       call.window_url(), call.page().origin}};
}

// local_runner_status does not suspend: the coroutine returns its Reply directly on the worker the
// task was spawned on.
Task<Reply> run_local_runner_status(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  co_return local_runner_status(local.call, *local.state);
}

// Review and usage need no runner state, so local_slots skips the state lookup.
Task<Reply> run_local_runner_review(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, false));
  TASK_SLOT(request, args::required_value(call, "request"));
  co_return co_await local_runner_review(std::move(local.call), std::move(request));
}

Task<Reply> run_local_runner_usage(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, false));
  TASK_SLOT(request, args::required_value(call, "request"));
  co_return co_await local_runner_usage(std::move(local.call), std::move(request));
}

Task<Reply> run_local_runner_login(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  TASK_SLOT(provider, args::required_string(call, "provider"));
  co_return co_await local_runner_login(std::move(local.call), *local.state, std::move(provider));
}

Task<Reply> run_local_runner_connect(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  TASK_SLOT(code, args::required_string(call, "code"));
  co_return co_await local_runner_connect(std::move(local.call), *local.state, std::move(code));
}

Task<Reply> run_local_runner_prepare(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  co_return co_await local_runner_prepare(std::move(local.call), *local.state);
}

Task<Reply> run_local_runner_disconnect(shell::Invoke call) {
  // environmentId is not read at all, so a malformed one cannot fail a disconnect.
  TASK_SLOT(local, local_slots(call, true, false));
  co_return co_await local_runner_disconnect(std::move(local.call), *local.state);
}

// local_slots skips environmentId, and it is then read as required. A missing one therefore fails
// here instead of passing as empty, which keeps local_runner_project_branches' always-set
// contract.
Task<Reply> run_local_runner_project_branches(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, false, false));
  TASK_SLOT(environment, args::required_string(call, "environmentId"));
  local.call.environment_id = std::move(environment);
  co_return co_await local_runner_project_branches(std::move(local.call));
}

Task<Reply> run_local_runner_wake(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  co_return co_await local_runner_wake(std::move(local.call), *local.state);
}

Task<Reply> run_local_runner_interrupt(shell::Invoke call) {
  TASK_SLOT(local, local_slots(call, true));
  TASK_SLOT(job_id, args::required_string(call, "jobId"));
  co_return co_await local_runner_interrupt(std::move(local.call), *local.state, std::move(job_id));
}

// Slots are filled by hand in the order shown, so the first bad argument decides the error text.
// Absent flags default to false.
Task<Reply> run_local_runner_choose_project(shell::Invoke call) {
  TASK_SLOT(state, args::state<LocalRunnerState>(call));
  TASK_SLOT(workspace, args::required_string(call, "workspaceId"));
  TASK_SLOT(selection, args::optional_string(call, "selection"));
  TASK_SLOT(select_only, args::optional_bool(call, "selectOnly"));
  TASK_SLOT(folder_indexes, args::optional_u64_list(call, "folderIndexes"));
  TASK_SLOT(name, args::optional_string(call, "name"));
  TASK_SLOT(environment, args::optional_string(call, "environmentId"));
  TASK_SLOT(load_only, args::optional_bool(call, "loadOnly"));
  TASK_SLOT(scratch, args::optional_bool(call, "scratch"));
  ChooseProjectArgs choice{
      .selection = std::move(selection),
      .select_only = select_only.value_or(false),
      .folder_indexes = std::move(folder_indexes),
      .name = std::move(name),
      .load_only = load_only.value_or(false),
      .scratch = scratch.value_or(false),
  };
  LocalCall local{call.app(),           call.window(),
                  std::move(workspace), std::move(environment),
                  call.window_url(),    call.page().origin};
  co_return co_await local_runner_choose_project(std::move(local), *state, std::move(choice));
}

#undef TASK_SLOT
#undef INLINE_SLOT

using InlineCommand = void (*)(shell::Invoke&);
using TaskCommand = Task<Reply> (*)(shell::Invoke);

// The function-local static builds the table once, on first use. Its keys view string literals, so
// they outlive every lookup.
const std::unordered_map<std::string_view, InlineCommand>& inline_commands() {
  static const std::unordered_map<std::string_view, InlineCommand> table = {
      {"open_external", run_open_external},
      {"desktop_notification_settings", run_desktop_notification_settings},
      {"open_child_window", run_open_child_window},
      {"start_desktop_auth", run_start_desktop_auth},
  };
  return table;
}

const std::unordered_map<std::string_view, TaskCommand>& task_commands() {
  static const std::unordered_map<std::string_view, TaskCommand> table = {
      {"desktop_notification_send", run_desktop_notification_send},
      {"desktop_notification_permission", run_desktop_notification_permission},
      {"local_runner_status", run_local_runner_status},
      {"local_runner_review", run_local_runner_review},
      {"local_runner_usage", run_local_runner_usage},
      {"local_runner_login", run_local_runner_login},
      {"local_runner_connect", run_local_runner_connect},
      {"local_runner_prepare", run_local_runner_prepare},
      {"local_runner_disconnect", run_local_runner_disconnect},
      {"local_runner_project_branches", run_local_runner_project_branches},
      {"local_runner_wake", run_local_runner_wake},
      {"local_runner_interrupt", run_local_runner_interrupt},
      {"local_runner_choose_project", run_local_runner_choose_project},
  };
  return table;
}

// The exception is captured and the rejection is sent after the try block, with text made by
// failed_task_text from the command name.
Task<void> reply_when_done(shell::Invoke call, TaskCommand command) {
  std::exception_ptr failure;
  try {
    call.reply(co_await command(call));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) call.reject(shell::failed_task_text(call.command(), failure));
}

}  // namespace

// Checks the inline table first, in the same order as invoke_handler.
std::optional<CommandRun> command_run(std::string_view name) {
  if (inline_commands().contains(name)) return CommandRun::inline_on_event_loop;
  if (task_commands().contains(name)) return CommandRun::task;
  return std::nullopt;
}

// Returns false for unknown names and leaves the call unanswered. For a task, true means it was
// spawned, not that it has replied.
bool invoke_handler(shell::Invoke& call) {
  if (auto found = inline_commands().find(call.command()); found != inline_commands().end()) {
    found->second(call);
    return true;
  }
  if (auto found = task_commands().find(call.command()); found != task_commands().end()) {
    // reply_when_done takes the Invoke by value, so the task holds its own copy and the caller's
    // reference may go away once this returns.
    shell::spawn(call.app(), reply_when_done(call, found->second));
    return true;
  }
  return false;
}

}  // namespace korvo
