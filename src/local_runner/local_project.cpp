/*
 * Holds the checks, reply objects, runner input lines and blocking-pool bodies of the local
 * project commands. The setup bodies take the setup lock first, so a lock failure is what the
 * caller sees; on success they end in the unsupported-platform reply. Only runner_line_task can
 * succeed: it resolves the workspace's connection directory, then write_runner_line looks that
 * path up in the shared runner map and writes one line to that runner's input.
 */
#include "src/local_runner/local_project.hpp"

#include <algorithm>
#include <vector>

#include "shell/core/json.hpp"
#include "src/lib/shared.hpp"
#include "src/local_runner/connection_dir.hpp"
#include "src/local_runner/local_request.hpp"
#include "src/local_runner/text.hpp"
#include "url/url.hpp"

namespace korvo {

bool is_connection_code(std::string_view code) {
  // The length is checked first, so a string of any other size is refused without scanning its
  // characters.
  if (code.size() != 43) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool is_local_provider(std::string_view provider) {
  // An exact, case-sensitive match against the three listed names, with no trimming.
  return std::find(LOCAL_PROVIDERS.begin(), LOCAL_PROVIDERS.end(), provider) !=
         LOCAL_PROVIDERS.end();
}

bool compact_json_fits(const nlohmann::json& value, std::size_t limit) {
  // Counts the compact text piece by piece, without recursion and without
  // building it, so that a deeply nested or huge value costs no more than
  // the limit.
  struct Level {
    const nlohmann::json* container;
    nlohmann::json::const_iterator at;
  };
  // One Level for each container still open, with the iterator pointing at the next child to
  // count.
  std::vector<Level> stack;
  std::size_t total = 0;
  // Returns false as soon as the running total passes `limit`, so every caller stops early instead
  // of counting the rest.
  const auto add = [&](std::size_t bytes) {
    total += bytes;
    return total <= limit;
  };
  const auto visit = [&](const nlohmann::json& item) {
    // A value read past for its depth nests more levels than any limit here
    // allows bytes (two a level).
    if (shell::is_too_deep(item)) return false;
    // A container costs 1 for its opening bracket now; its closing bracket is counted when its
    // iterator reaches the end.
    if (item.is_object() || item.is_array()) {
      stack.push_back({&item, item.cbegin()});
      return add(1);
    }
    // Only scalars are serialised, one at a time, so a long string costs its own size once.
    return add(compact_json(item).size());
  };
  // Worked example: {"a":[1,2]} counts { 1, key "a" 3 plus colon 1, [ 1, 1 1, comma 1, 2 1, ] 1, }
  // 1, giving 11, the length of its compact text.
  if (!visit(value)) return false;
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.at == top.container->cend()) {
      stack.pop_back();
      if (!add(1)) return false;
      continue;
    }
    // A comma goes before every child but the first.
    if (top.at != top.container->cbegin() && !add(1)) return false;
    // An object member also costs its key, serialised as a JSON string, plus 1 for the colon: key
    // ab costs 4 + 1 = 5.
    if (top.container->is_object() && !add(compact_json(nlohmann::json(top.at.key())).size() + 1)) {
      return false;
    }
    const nlohmann::json& child = *top.at;
    ++top.at;  // before visit(), which may grow the stack
    if (!visit(child)) return false;
  }
  // Reached only when the whole value was counted without passing the limit.
  return true;
}

bool review_request_fits(const nlohmann::json& request) {
  return compact_json_fits(request, MAX_REVIEW_REQUEST_BYTES);
}

// A fixed reply that reports local execution as unsupported, unavailable and unconnected, with no
// capabilities.
nlohmann::json status_object() {
  return nlohmann::json{{"available", false}, {"capabilities", nlohmann::json::array()},
                        {"connected", false}, {"error", UNSUPPORTED_PLATFORM_MESSAGE},
                        {"supported", false}, {"unusable", true}};
}

nlohmann::json accepted_result() { return nlohmann::json{{"accepted", true}}; }

// The trailing line feed ends each runner input line.
std::string wake_line() { return compact_json(nlohmann::json{{"type", "wake"}}) + "\n"; }

std::string interrupt_line(const std::string& job_id) {
  return compact_json(nlohmann::json{{"jobId", job_id}, {"type", "interrupt"}}) + "\n";
}

shell::Reply unsupported_reply() {
  return std::unexpected(std::string(UNSUPPORTED_PLATFORM_MESSAGE));
}

shell::Reply setup_only_task(SetupLock& setup) {
  // The lock error comes before the unsupported reply, so a caller sees a setup lock failure
  // first.
  auto held = setup.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  return unsupported_reply();
}

shell::Reply prepare_task(SetupLock& setup) {
  auto held = setup.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // The base URL's parse error is returned ahead of the unsupported reply.
  auto base = url::parse(desktop_base_url());
  if (!base) return std::unexpected(std::move(base.error()));
  return unsupported_reply();
}

shell::Reply disconnect_task(const shell::AppHandle& app, const std::string& workspace_id,
                             SetupLock& setup) {
  auto held = setup.lock();
  if (!held) return std::unexpected(std::move(held.error()));
  // This may create root/<workspace id> on disk when no connection matches, even though the reply
  // is then unsupported.
  auto dir = connection_dir_for_workspace(app, workspace_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return unsupported_reply();
}

shell::Reply write_runner_line(const std::filesystem::path& connection_dir,
                               LocalRunnerShared& shared, const std::string& line) {
  // The runner map stays locked through both the lookup and the write.
  auto runners = shared.runners.lock();
  if (!runners) return std::unexpected(std::move(runners.error()));
  const std::string& key = connection_dir.native();
  // The map is keyed by the directory's native path text; a path that is not valid UTF-8 is
  // refused.
  if (!is_utf8(key)) return std::unexpected(std::string("Invalid connection directory"));
  const auto runner = (*runners)->find(key);
  // A missing runner, a runner without input and a failed write all give the same unsupported
  // reply.
  if (runner == (*runners)->end() || !runner->second.has_stdin()) return unsupported_reply();
  // The write error itself is not the page's business.
  if (!runner->second.write_line(line)) return unsupported_reply();
  return accepted_result();
}

shell::Reply runner_line_task(const shell::AppHandle& app, const std::string& workspace_id,
                              const std::optional<std::string>& environment_id,
                              LocalRunnerShared& shared, const std::string& line) {
  // Without an environment id this can create the workspace directory; with one, an unconnected
  // project is refused with the not-connected sentence.
  auto dir = require_connection(app, workspace_id, environment_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return write_runner_line(*dir, shared, line);
}

}  // namespace korvo
