/*
 * Checks web-app task paths against two fixed shapes and resolves valid ones against a base URL.
 * It also builds the custom-scheme launch URL that carries a task path as a query pair.
 */
#include "src/notifications/task_url.hpp"

#include <stdexcept>
#include <vector>

namespace korvo {

namespace {

// ASCII letters, digits, '-' and '_' only, and at least one of them.
bool is_id(std::string_view piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Always yields one more piece than there are slashes: "/a/tasks/b" gives "", "a", "tasks", "b".
std::vector<std::string_view> split_at_slashes(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

bool is_valid_task_path(std::string_view path) {
  auto pieces = split_at_slashes(path);
  // The empty first piece requires a leading slash; a trailing slash adds a piece and fails the
  // count, so "/a/home/" is rejected.
  if (pieces.size() == 3) return pieces[0].empty() && is_id(pieces[1]) && pieces[2] == "home";
  if (pieces.size() == 4) {
    return pieces[0].empty() && is_id(pieces[1]) && pieces[2] == "tasks" && is_id(pieces[3]);
  }
  return false;
}

std::expected<url::Url, std::string> notification_task_url(std::string_view base,
                                                           std::string_view task_path) {
  if (!is_valid_task_path(task_path)) return std::unexpected("invalid notification task path");
  auto base_url = url::parse(base);
  if (!base_url) return std::unexpected(base_url.error());
  // The path begins with "/", so it replaces the base's path and keeps its scheme and host.
  return url::parse(task_path, &*base_url);
}

std::string notification_launch_url(const std::optional<std::string>& task_path) {
  std::string text = std::string(NOTIFICATION_SCHEME) + "://" + std::string(NOTIFICATION_HOST);
  auto launch = url::parse(text);
  // A fixed text that always parses: failing here is a programming error and
  // ends the toast task.
  if (!launch) throw std::logic_error("static notification URL");
  // Without a task path the URL has no query at all.
  if (task_path) url::append_query_pairs(*launch, {{"path", *task_path}});
  return launch->href();
}

}  // namespace korvo
