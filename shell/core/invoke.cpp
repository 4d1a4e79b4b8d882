/*
 * Invoke carries one page call to a command handler. Every copy shares one Once, which holds the
 * responder and an atomic flag, so the first reply from any copy on any thread reaches the page
 * and later ones are dropped. Copying duplicates the arguments through copy_json; moving just
 * transfers the members and the shared Once.
 */
#include "shell/core/invoke.hpp"

#include <atomic>

#include "shell/core/app_core.hpp"
#include "shell/core/json_walk.hpp"

namespace shell {

struct Invoke::Once {
  explicit Once(Responder respond) : respond(std::move(respond)) {}
  Responder respond;
  std::atomic<bool> done{false};
};

Invoke::Invoke(AppHandle app, std::string command, nlohmann::json args, bool bytes_payload,
               std::string window_label, std::string webview_label, PageContext page,
               std::vector<std::uint64_t> scope_ids, Responder respond,
               std::optional<WindowUrl> window_url)
    : app_(std::move(app)),
      command_(std::move(command)),
      args_(std::move(args)),
      bytes_payload_(bytes_payload),
      window_label_(std::move(window_label)),
      webview_label_(std::move(webview_label)),
      page_(std::move(page)),
      scope_ids_(std::move(scope_ids)),
      window_url_(std::move(window_url)),
      once_(std::make_shared<Once>(std::move(respond))) {}

Invoke::Invoke(const Invoke& other)
    : app_(other.app_),
      command_(other.command_),
      args_(copy_json(other.args_)),
      bytes_payload_(other.bytes_payload_),
      window_label_(other.window_label_),
      webview_label_(other.webview_label_),
      page_(other.page_),
      scope_ids_(other.scope_ids_),
      window_url_(other.window_url_),
      once_(other.once_) {}

Invoke& Invoke::operator=(const Invoke& other) {
  // Builds a full copy first, then move-assigns it, so the shared Once comes along with the copy.
  if (this != &other) *this = Invoke(other);
  return *this;
}

Window Invoke::window() const { return Window(app_.core(), window_label_); }

WindowUrl Invoke::window_url() const {
  // Prefers the URL captured when the call arrived; otherwise it asks the live window now.
  if (window_url_) return *window_url_;
  return window().url();
}

void Invoke::reply(Reply result) {
  // exchange returns the old flag, so only the first caller sees false. The flag is set even when
  // the responder is empty, so replied() turns true either way.
  if (once_->done.exchange(true)) return;
  if (once_->respond) once_->respond(std::move(result));
}

bool Invoke::replied() const { return once_->done.load(); }

}  // namespace shell
