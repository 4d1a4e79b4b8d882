/*
 * Turns incoming deep links into actions. Each link is first offered to the notification handler.
 * Otherwise, an auth callback carrying a code is paired with the pending verifier held in
 * AuthState, and the main window is navigated to the session URL built from the two. Event
 * payloads arrive as JSON arrays of URL strings. A second instance's arguments go to the deep-link
 * facility, and the main window is brought forward.
 */
#include "src/lib/deep_links.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/facilities/deep_link.hpp"
#include "src/lib/auth_state.hpp"
#include "src/lib/shared.hpp"
#include "src/notifications/notifications.hpp"

namespace korvo {

namespace {

constexpr std::string_view DEEP_LINK_SCHEME = "korvo-staging";
constexpr std::string_view AUTH_HOST = "auth";

// Taking clears the slot under the lock, so a second callback finds nothing and is ignored. A
// missing AuthState also yields nothing.
std::optional<std::string> take_pending_verifier(const shell::AppHandle& app) {
  auto* state = app.try_state<AuthState>();
  if (state == nullptr) return std::nullopt;
  std::lock_guard lock(state->lock);
  return std::exchange(state->pending_verifier, std::nullopt);
}

}  // namespace

// Only the first "code" pair counts: "a=1&code=x&code=y" gives ("code", "x").
std::optional<std::pair<std::string, std::string>> find_code_pair(std::string_view query) {
  for (auto& pair : url::parse_form(query)) {
    if (pair.first == "code") return std::move(pair);
  }
  return std::nullopt;
}

void handle_deep_link(const shell::AppHandle& app, const url::Url& link) {
  if (handle_notification_url(app, link)) return;
  // The host of a non-special scheme keeps its case: "AUTH" is not ours.
  if (link.scheme != DEEP_LINK_SCHEME || link.host != AUTH_HOST) return;
  auto code = find_code_pair(link.query.value_or(""));
  if (!code) return;

  auto verifier = take_pending_verifier(app);
  if (!verifier) return;

  auto session = url::parse(desktop_base_url() + "/api/desktop-auth/session");
  if (!session) return;
  url::append_query_pairs(*session, {{"code", code->second}, {"verifier", *verifier}});

  auto main = app.window("main");
  if (!main) return;
  if (auto navigated = main->navigate(session->href()); !navigated) {
    std::fprintf(stderr, "failed to navigate to desktop-auth session: %s\n",
                 navigated.error().c_str());
  }
  show_main_window(app);
}

void on_deep_link_event(const shell::AppHandle& app, std::string_view payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return;
  // All or nothing: one bad element drops the whole event.
  std::vector<url::Url> links;
  for (const auto& element : parsed) {
    if (!element.is_string()) return;
    auto link = url::parse(element.get<std::string>());
    if (!link) return;
    links.push_back(std::move(*link));
  }
  for (const auto& link : links) handle_deep_link(app, link);
}

void on_second_instance(const shell::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
  if (auto* deep_link = app.facility<shell::DeepLinkFacility>()) {
    deep_link->handle_cli_args(app, args);
  }
  show_main_window(app);
}

}  // namespace korvo
