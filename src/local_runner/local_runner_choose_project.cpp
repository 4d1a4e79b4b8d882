// Gathering a local project's source folders, and creating it from them.
#include "src/lib/commands.hpp"
#include "src/lib/shared.hpp"
#include "src/local_runner/choose_project.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/hand_off.hpp"
#include "src/local_runner/local_request.hpp"

namespace korvo {

namespace {

using Picked = std::optional<std::vector<std::string>>;

shell::Reply refuse(std::string sentence) { return std::unexpected(std::move(sentence)); }

// The folders of the pending selection named by `token`.
std::expected<std::vector<std::string>, std::string> pending_folders(
    LocalRunnerState& state, const std::string& workspace_id, const std::string& token,
    const std::optional<std::vector<std::uint64_t>>& indexes) {
  // A failed lock is passed on as the reply's error.
  auto selections = state.folder_selections.lock();
  if (!selections) return std::unexpected(std::move(selections.error()));
  const auto entry = (*selections)->find(workspace_id);
  // An unknown workspace or a stale token both ask the user to choose again.
  if (entry == (*selections)->end() || entry->second.selection != token) {
    return std::unexpected(std::string(CHOOSE_AGAIN_MESSAGE));
  }
  // Without indexes, every pending folder is returned.
  if (!indexes) return entry->second.folders;
  return select_folders(*indexes, entry->second.folders);
}

}  // namespace

Task<Reply> local_runner_choose_project(LocalCall call, LocalRunnerState& state,
                                        ChooseProjectArgs args) {
  // The frame check runs before any argument is looked at.
  if (auto valid = validate_local_request(call.window.label(), call.window_url,
                                          call.document_origin, call.workspace_id);
      !valid) {
    co_return refuse(std::move(valid.error()));
  }
  // A name is optional; only one that is given is checked.
  if (args.name && !is_project_name(*args.name)) {
    co_return refuse("Enter a project name of up to 100 characters");
  }

  // A scratch project returns here, before any folders are loaded, picked or counted.
  if (args.scratch) {
    auto body = [setup = state.setup] { return scratch_project_task(*setup); };
    co_return co_await hand_off(call.app, "scratch_project_task", body);
  }

  std::vector<std::string> folders;
  std::optional<std::string> loaded_name;
  // load_only takes precedence over a pending selection token.
  if (args.load_only) {
    auto dir = require_connection(call.app, call.workspace_id, call.environment_id);
    if (!dir) co_return refuse(std::move(dir.error()));
    auto loaded = load_project_folders(*dir, call.environment_id);
    if (!loaded) co_return refuse(std::move(loaded.error()));
    folders = std::move(loaded->folders);
    loaded_name = std::move(loaded->name);
  } else if (args.selection) {
    auto pending = pending_folders(state, call.workspace_id, *args.selection, args.folder_indexes);
    if (!pending) co_return refuse(std::move(pending.error()));
    folders = std::move(*pending);
  }

  // The picker runs only for select_only without load_only; picked folders are appended to those
  // from a pending selection.
  if (args.select_only && !args.load_only) {
    // The picker answers on the main thread; no lock is held and no worker
    // waits meanwhile.
    auto show_picker = [app = call.app](std::function<void(Picked)> done) {
      app.pick_folders("Source folders", std::move(done));
    };
    Picked picked = co_await shell::wait_for_callback<Picked>(call.app, show_picker);
    // A cancelled picker replies with JSON null and stores no selection.
    if (!picked) co_return nlohmann::json(nullptr);
    append_picked_folders(folders, *picked);
  }

  // The limit is checked after picking, so loaded or pending folders and new picks count together.
  if (folders.size() > MAX_SOURCE_FOLDERS) co_return refuse("Choose up to 20 source folders");

  // A new token replaces any earlier selection for the workspace, so an older token no longer
  // matches in pending_folders.
  if (args.select_only || args.load_only) {
    auto bytes = random_bytes(SELECTION_TOKEN_BYTES);
    if (!bytes) co_return refuse(std::move(bytes.error()));
    const std::string token = hex_encode(*bytes);
    {
      auto selections = state.folder_selections.lock();
      if (!selections) co_return refuse(std::move(selections.error()));
      (**selections)[call.workspace_id] = FolderSelection{token, folders};
    }
    co_return selection_result(folders, loaded_name, token);
  }

  // An empty list is refused only for creation; selecting or loading may return none.
  if (folders.empty()) co_return refuse("Choose at least one source folder");
  // Folders and name are moved into the body, which runs on the blocking pool.
  auto body = [folders = std::move(folders), name = std::move(args.name),
               environment_id = call.environment_id, setup = state.setup] {
    return create_project_task(folders, name, environment_id, *setup);
  };
  co_return co_await hand_off(call.app, "create_project_task", body);
}

}  // namespace korvo
