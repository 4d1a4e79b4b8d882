/*
 * Decides whether some shell window already shows a given task page while focused, visible and not
 * minimized. This lets a toast for that task be skipped. Each window's URL is parsed, then its
 * state is checked, then the path and origin are compared.
 */
#include "src/notifications/in_front.hpp"

#include <string>

namespace korvo {

namespace {

bool shows_task(const shell::Window& window, const url::Url& task_url) {
  auto current = window.url();
  if (!current) return false;
  auto page = url::parse(*current);
  if (!page) return false;

  // A failed focus query counts as unfocused; a failed visibility or minimized query also gives
  // false.
  bool focused = window.is_focused().value_or(false);
  auto visible = window.is_visible();
  if (!visible || !*visible) return false;
  auto minimized = window.is_minimized();
  if (!minimized) return false;
  if (!focused || *minimized) return false;

  // Only a task page counts; the home page's toast is always worth showing.
  std::string task_path = task_url.pathname();
  // "/x/home" has no "/tasks/", so a home path is never in front.
  if (task_path.find("/tasks/") == std::string::npos) return false;
  if (!url::same_origin(url::origin(*page), url::origin(task_url))) return false;

  // Trailing slashes are dropped, so a page at "/a/tasks/b/" matches task "/a/tasks/b".
  std::string page_path = page->pathname();
  while (!page_path.empty() && page_path.back() == '/') page_path.pop_back();
  return page_path == task_path;
}

}  // namespace

bool is_task_in_front(const shell::AppHandle& app, const url::Url& task_url) {
  // Any single matching window is enough.
  for (const shell::Window& window : app.windows()) {
    if (shows_task(window, task_url)) return true;
  }
  return false;
}

}  // namespace korvo
