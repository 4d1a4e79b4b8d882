// The ten local project commands: the frame's check, their own checks,
// then their bodies on the blocking pool.
#include "src/lib/commands.hpp"
#include "src/local_runner/hand_off.hpp"
#include "src/local_runner/local_project.hpp"
#include "src/local_runner/local_request.hpp"

namespace korvo {

namespace {

// Wraps a sentence as a failed reply.
shell::Reply refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

}  // namespace

Reply local_runner_status(const LocalCall& call, LocalRunnerState& /*state*/) {
  // The status command only checks the frame and answers inline, without the blocking pool.
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    return refuse(std::move(valid.error()));
  }
  return status_object();
}

Task<Reply> local_runner_review(LocalCall call, nlohmann::json request) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // The size check runs before the hand-off, so an oversized request never reaches a worker.
  if (!review_request_fits(request)) co_return refuse("Local review request is too large");
  // The request is moved into the body, which still only answers unsupported.
  auto body = [request = std::move(request)] { return unsupported_reply(); };
  co_return co_await hand_off(call.app, "review_task", body);
}

Task<Reply> local_runner_usage(LocalCall call, nlohmann::json request) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  auto body = [request = std::move(request)] { return unsupported_reply(); };
  // When the body ends by an exception, the caller gets this fixed sentence instead of the
  // failed-task text.
  co_return co_await hand_off(call.app, "usage_task", body, "Local usage is unavailable");
}

Task<Reply> local_runner_login(LocalCall call, LocalRunnerState& state, std::string provider) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // The provider must exactly match one of the listed local harnesses before the setup lock is
  // taken.
  if (!is_local_provider(provider)) co_return refuse("Unknown local harness");
  // Login and connect share setup_only_task; state.setup is captured by value, so the body does
  // not reach back into `state`.
  auto body = [setup = state.setup] { return setup_only_task(*setup); };
  co_return co_await hand_off(call.app, "login_task", body);
}

Task<Reply> local_runner_connect(LocalCall call, LocalRunnerState& state, std::string code) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // The code is checked for length and alphabet before any setup work.
  if (!is_connection_code(code)) co_return refuse("Invalid connection code");
  auto body = [setup = state.setup] { return setup_only_task(*setup); };
  co_return co_await hand_off(call.app, "connect_task", body);
}

Task<Reply> local_runner_prepare(LocalCall call, LocalRunnerState& state) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // prepare_task also checks that the desktop base URL parses.
  auto body = [setup = state.setup] { return prepare_task(*setup); };
  co_return co_await hand_off(call.app, "prepare_task", body);
}

Task<Reply> local_runner_disconnect(LocalCall call, LocalRunnerState& state) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // The workspace id is copied into the body, because disconnect_task resolves the connection
  // directory on the worker.
  auto body = [app = call.app, workspace_id = call.workspace_id, setup = state.setup] {
    return disconnect_task(app, workspace_id, *setup);
  };
  co_return co_await hand_off(call.app, "disconnect_task", body);
}

Task<Reply> local_runner_project_branches(LocalCall call) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // Branch listing has no checks of its own and always answers unsupported once the frame passes.
  auto body = [] { return unsupported_reply(); };
  co_return co_await hand_off(call.app, "project_branches_task", body);
}

Task<Reply> local_runner_wake(LocalCall call, LocalRunnerState& state) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // The environment id goes along so that require_connection refuses a project not connected on
  // this computer.
  auto body = [app = call.app, workspace_id = call.workspace_id,
               environment_id = call.environment_id, shared = state.shared] {
    // The wake line is a fixed {"type":"wake"} object followed by a line feed.
    return runner_line_task(app, workspace_id, environment_id, *shared, wake_line());
  };
  co_return co_await hand_off(call.app, "wake_task", body);
}

Task<Reply> local_runner_interrupt(LocalCall call, LocalRunnerState& state, std::string job_id) {
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // Only the length of the job id is checked; unlike a workspace id, its characters are not.
  if (job_id.size() != 36) co_return refuse("Invalid job");
  auto body = [app = call.app, workspace_id = call.workspace_id,
               environment_id = call.environment_id, shared = state.shared,
               job_id = std::move(job_id)] {
    // The job id is serialised into the line as a JSON string, so its characters are escaped
    // rather than written raw.
    return runner_line_task(app, workspace_id, environment_id, *shared, interrupt_line(job_id));
  };
  co_return co_await hand_off(call.app, "interrupt_task", body);
}

}  // namespace korvo
