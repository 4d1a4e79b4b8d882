/*
 * Finds per-workspace connection directories under <local data dir>/local-execution/<origin key>.
 * The key comes from the desktop base URL's origin, with every character other than letters,
 * digits, '-' and '.' replaced. Listing accepts only real directories named by a workspace id that
 * hold a regular connection.json. Finding sorts those paths and reads each file for the workspace
 * id and, when given, a project's environment id. With no environment id a missing directory is
 * created; with one, absence is an error. Each *_in function takes the root directly, and its app
 * form derives the root first.
 */
#include "src/local_runner/connection_dir.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "src/lib/shared.hpp"
#include "src/local_runner/local_file.hpp"
#include "src/local_runner/local_request.hpp"
#include "src/local_runner/text.hpp"

namespace korvo {

namespace fs = std::filesystem;

namespace {

// Follows links; any stat error counts as not a regular file.
bool is_regular_file_followed(const fs::path& file) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(file, ec));
}

// mkdir for every missing level; an existing directory (links followed)
// counts as made. The error is that of the level that failed.
std::expected<void, int> make_directories(const fs::path& dir) {
  // An empty path is where the recursion up the parents stops.
  if (dir.empty()) return {};
  if (::mkdir(dir.c_str(), 0777) == 0) return {};
  int error = errno;
  // Only a missing parent leads to a retry; the parent_path check stops the recursion at the root,
  // whose parent is itself.
  if (error == ENOENT && dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = make_directories(dir.parent_path()); !parent) return parent;
    if (::mkdir(dir.c_str(), 0777) == 0) return {};
    error = errno;
  }
  struct stat info {};
  // Another process may create the directory in the meantime, so an existing directory, or a link
  // to one, counts as success; an existing file keeps the original error.
  if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  return std::unexpected(error);
}

}  // namespace

std::string origin_key(const url::Origin& origin) {
  std::string key = origin.serialize();
  for (char& c : key) {
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    if (!kept) c = '_';
  }
  return key;
}

std::expected<fs::path, std::string> local_execution_dir_for(std::string_view base_url,
                                                             const fs::path& data_dir) {
  auto base = url::parse(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  return data_dir / "local-execution" / origin_key(url::origin(*base));
}

// Reads the base URL on every call and parses it before asking for the data dir, so a bad URL is
// reported first.
std::expected<fs::path, std::string> local_execution_dir(const shell::AppHandle& app) {
  const std::string base_url = desktop_base_url();
  auto base = url::parse(base_url);
  if (!base) return std::unexpected(std::move(base.error()));
  auto data_dir = app.local_data_dir();
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / "local-execution" / origin_key(url::origin(*base));
}

std::optional<fs::path> accept_connection_dir(const fs::directory_entry& entry) {
  // The name is checked after lossy conversion, so names that are not UTF-8 are judged by their
  // converted form.
  if (!is_workspace_id(lossy_utf8(entry.path().filename().native()))) return std::nullopt;
  std::error_code ec;
  // From the listing where the system gives the type, without following links.
  const fs::file_status own = entry.symlink_status(ec);
  if (ec || own.type() != fs::file_type::directory) return std::nullopt;
  // This check follows links, unlike the directory check above.
  if (!is_regular_file_followed(entry.path() / "connection.json")) return std::nullopt;
  return entry.path();
}

std::expected<std::vector<fs::path>, std::string> list_connections_in(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // A root that does not exist yet simply has no connections.
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>{};
    return std::unexpected(os_error_text(ec.value()));
  }
  std::vector<fs::path> found;
  // An entry the system fails to deliver ends this listing; what was
  // delivered before it still counts.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (auto dir = accept_connection_dir(*it)) found.push_back(std::move(*dir));
  }
  return found;
}

std::expected<std::vector<fs::path>, std::string> list_connections(const shell::AppHandle& app) {
  auto root = local_execution_dir(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return list_connections_in(*root);
}

bool matches_connection(const fs::path& dir, std::string_view workspace_id,
                        const std::optional<std::string>& environment_id) {
  auto doc = read_json_file(dir / "connection.json");
  // An unreadable or non-object file means no match rather than an error, so one broken directory
  // does not stop the search.
  if (!doc || !doc->is_object()) return false;
  const auto workspace = doc->find("workspaceId");
  if (workspace == doc->end() || !workspace->is_string() ||
      workspace->get_ref<const std::string&>() != workspace_id) {
    return false;
  }
  // Without an environment id, a matching workspace id is enough.
  if (!environment_id) return true;
  const auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_array()) return false;
  return std::any_of(projects->begin(), projects->end(), [&](const nlohmann::json& project) {
    if (!project.is_object()) return false;
    const auto env = project.find("environmentId");
    return env != project.end() && env->is_string() &&
           env->get_ref<const std::string&>() == *environment_id;
  });
}

std::expected<std::optional<fs::path>, std::string> find_connection_in(
    const fs::path& root, std::string_view workspace_id,
    const std::optional<std::string>& environment_id) {
  auto listed = list_connections_in(root);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Sorting makes the first match independent of the order the system lists entries in.
  std::stable_sort(listed->begin(), listed->end());
  for (const fs::path& dir : *listed) {
    if (matches_connection(dir, workspace_id, environment_id)) return dir;
  }
  return std::optional<fs::path>{};
}

std::expected<std::optional<fs::path>, std::string> find_connection(
    const shell::AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& environment_id) {
  auto root = local_execution_dir(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return find_connection_in(*root, workspace_id, environment_id);
}

std::expected<fs::path, std::string> connection_dir_for_workspace_in(
    const fs::path& root, std::string_view workspace_id) {
  auto found = find_connection_in(root, workspace_id, std::nullopt);
  if (!found) return std::unexpected(std::move(found.error()));
  // An existing connection wins; otherwise the directory is created under the workspace id's own
  // name.
  if (*found) return std::move(**found);
  fs::path dir = root / workspace_id;
  if (auto made = make_directories(dir); !made) {
    return std::unexpected(os_error_text(made.error()));
  }
  return dir;
}

std::expected<fs::path, std::string> connection_dir_for_workspace(const shell::AppHandle& app,
                                                                  std::string_view workspace_id) {
  auto root = local_execution_dir(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return connection_dir_for_workspace_in(*root, workspace_id);
}

std::expected<fs::path, std::string> require_connection_in(
    const fs::path& root, std::string_view workspace_id,
    const std::optional<std::string>& environment_id) {
  // With no environment id, a missing connection is created; with one, it must already exist.
  if (!environment_id) return connection_dir_for_workspace_in(root, workspace_id);
  auto found = find_connection_in(root, workspace_id, environment_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(std::string(NOT_CONNECTED_MESSAGE));
  return std::move(**found);
}

std::expected<fs::path, std::string> require_connection(
    const shell::AppHandle& app, std::string_view workspace_id,
    const std::optional<std::string>& environment_id) {
  auto root = local_execution_dir(app);
  if (!root) return std::unexpected(std::move(root.error()));
  return require_connection_in(*root, workspace_id, environment_id);
}

bool is_pairing_or_disconnected(const fs::path& dir, std::uint64_t now_ms) {
  // The disconnected marker outranks everything in pairing.json.
  if (is_regular_file_followed(dir / "disconnected.json")) return true;
  auto doc = read_json_file(dir / "pairing.json");
  // A missing or unreadable pairing.json means neither pairing nor disconnected.
  if (!doc) return false;
  // With no usable createdAt, the elapsed time counts from the epoch, so such a file counts as
  // pairing only while the clock reads within the window of the epoch.
  std::uint64_t elapsed = now_ms;
  if (doc->is_object()) {
    // An enrollment code counts as pairing whatever its value and however old the file is.
    if (doc->contains("enrollmentCode")) return true;
    const auto created = doc->find("createdAt");
    // Only a plain non-negative integer: the reader keeps those unsigned.
    if (created != doc->end() && created->is_number_unsigned()) {
      const auto at = created->get<std::uint64_t>();
      // A createdAt in the future counts as just created; now 10,000 and createdAt 4,000 give
      // 6,000, which is then compared with the window.
      elapsed = at > now_ms ? 0 : now_ms - at;
    }
  }
  return elapsed < PAIRING_WINDOW_MS;
}

bool is_pairing_or_disconnected(const fs::path& dir) {
  return is_pairing_or_disconnected(dir, system_now_ms());
}

std::uint64_t system_now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch reads as zero, since the value is unsigned.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace korvo
