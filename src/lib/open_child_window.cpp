#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/shared.hpp"
#include "src/lib/windows.hpp"
#include "url/url.hpp"

namespace korvo {

namespace {

// Only paths of the web app itself: "//" would name another host.
bool is_app_relative(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//");
}

}  // namespace

void open_child_window(shell::Invoke call, std::string path) {
  if (!is_app_relative(path)) {
    call.reject("path must be app-relative");
    return;
  }
  auto address = url::parse(desktop_base_url() + path);
  if (!address) {
    call.reject(address.error());
    return;
  }
  const shell::AppHandle& app = call.app();
  std::string label = child_label(path);
  if (auto existing = app.window(label)) {
    // Focus only: the user may have navigated it, and that stays.
    (void)existing->set_focus();
    call.resolve(nullptr);
    return;
  }
  auto created = app.create_window(child_window_params(std::move(label), address->href()));
  if (!created) {
    call.reject(created.error());
    return;
  }
  call.resolve(nullptr);
}

}  // namespace korvo
