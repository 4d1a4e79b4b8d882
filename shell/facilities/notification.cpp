/*
 * Reads back a toast document of one fixed layout into its launch URL and two text lines, and
 * shows such toasts through the app's notification call. The parser takes the four literal pieces
 * off the front in order with take_until, then unescapes each captured part, so any change of
 * layout yields an error string. show_toast_xml and the notify/show command both start from a spec
 * filled from the app settings and override only the fields they carry. Permission queries are
 * answered as granted without asking anything.
 */
#include "shell/facilities/notification.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "shell/core/app_core.hpp"
#include "shell/core/invoke.hpp"
#include "shell/facilities/opener.hpp"

namespace shell {
namespace {

// parse_toast_xml expects these pieces in exactly this order, with only the three captured values
// between them.
constexpr std::string_view kOpen = "<toast activationType=\"protocol\" launch=\"";
constexpr std::string_view kAfterLaunch = "\"><visual><binding template=\"ToastGeneric\"><text>";
constexpr std::string_view kBetweenTexts = "</text><text>";
constexpr std::string_view kClose = "</text></binding></visual></toast>";

// Copies `text`, replacing the five predefined XML entities. It fails on a raw '<', on
// `forbidden`, or on any other '&' sequence. For example, "a&amp;b" gives "a&b", while "a&#38;b"
// and a bare "a&b" are refused.
std::expected<std::string, std::string> unescape(std::string_view text, char forbidden) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '<' || c == forbidden) return std::unexpected(std::string("malformed toast XML"));
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    bool known = false;
    for (const auto& [entity, value] : kEntities) {
      // No entity is a prefix of another, so the order of the table cannot change which one
      // matches at position i.
      if (text.substr(i).starts_with(entity)) {
        out += value;
        i += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return std::unexpected(std::string("unsupported entity in toast XML"));
  }
  return out;
}

// The text up to `end`, consuming both.
std::optional<std::string_view> take_until(std::string_view& rest, std::string_view end) {
  // When `end` is absent, `rest` is left untouched. For example, with rest "ab</text><text>cd" and
  // end "</text><text>", the result is "ab" and rest becomes "cd".
  auto at = rest.find(end);
  if (at == std::string_view::npos) return std::nullopt;
  auto taken = rest.substr(0, at);
  rest.remove_prefix(at + end.size());
  return taken;
}

// The launcher entry and the icon are installed under the bundle identifier.
NotificationSpec from_program(const AppSettings& settings) {
  // The title, body and on_click fields stay default here, for each caller to fill.
  return NotificationSpec{.app_id = settings.bundle_identifier,
                          .app_name = settings.product_name,
                          .icon_name = settings.bundle_identifier,
                          .desktop_entry = settings.bundle_identifier};
}

}  // namespace

std::expected<ToastContent, std::string> parse_toast_xml(std::string_view xml) {
  const std::string malformed = "malformed toast XML";
  std::string_view rest = xml;
  // Whitespace, other attributes or another attribute order before the launch value all fail this
  // exact prefix test.
  if (!rest.starts_with(kOpen)) return std::unexpected(malformed);
  rest.remove_prefix(kOpen.size());
  // An attribute value holds no '"' and a text no '<', so the first
  // delimiter found is the real one.
  auto launch = take_until(rest, kAfterLaunch);
  if (!launch) return std::unexpected(malformed);
  auto title = take_until(rest, kBetweenTexts);
  if (!title) return std::unexpected(malformed);
  auto body = take_until(rest, kClose);
  // Nothing may follow the closing tag, not even a trailing newline.
  if (!body || !rest.empty()) return std::unexpected(malformed);

  ToastContent content;
  // The launch value sits inside a double-quoted attribute, so '"' is forbidden in it. The title
  // and body are element text, so '<' is forbidden there.
  auto read_launch = unescape(*launch, '"');
  if (!read_launch) return std::unexpected(read_launch.error());
  auto read_title = unescape(*title, '<');
  if (!read_title) return std::unexpected(read_title.error());
  auto read_body = unescape(*body, '<');
  if (!read_body) return std::unexpected(read_body.error());
  // The values are moved in only after all three have unescaped, so a failure never returns partly
  // filled content.
  content.launch = std::move(*read_launch);
  content.title = std::move(*read_title);
  content.body = std::move(*read_body);
  return content;
}

Outcome NotificationFacility::show_toast_xml(const AppHandle& app, const std::string& app_id,
                                             const std::string& xml) {
  auto toast = parse_toast_xml(xml);
  if (!toast) return std::unexpected(toast.error());
  // The click handler holds only a weak reference, so a shown toast does not keep the app core
  // alive. If the core is gone, a click does nothing.
  std::weak_ptr<AppCore> weak = app.core();
  NotificationSpec spec = from_program(app.context().settings);
  // The caller's app_id replaces the bundle identifier, while the icon and desktop entry keep the
  // identifier from the settings.
  spec.app_id = app_id;
  spec.title = toast->title;
  spec.body = toast->body;
  spec.on_click = [weak, launch = toast->launch] {
    auto core = weak.lock();
    if (!core) return;
    // The click arrives on the main thread; xdg-open is waited for elsewhere.
    core->runtime->submit_blocking([weak, launch] {
      auto alive = weak.lock();
      if (!alive) return;
      if (auto opened = run_default_opener(AppHandle(alive), launch); !opened) {
        // A click has no caller to reply to, so a failure is only logged.
        std::fprintf(stderr, "failed to open notification link: %s\n", opened.error().c_str());
      }
    });
  };
  return app.show_notification(spec);
}

// Returns false only for commands it does not know. Every path that returns true has already
// resolved or rejected the call once.
bool NotificationFacility::handle_command(std::string_view command, Invoke& call) {
  if (command == "is_permission_granted") {
    call.resolve(true);
    return true;
  }
  // Both the state query and the request report "granted" without any prompt.
  if (command == "permission_state" || command == "request_permission") {
    call.resolve("granted");
    return true;
  }
  if (command != "notify" && command != "show") return false;

  const nlohmann::json& args = call.args();
  const nlohmann::json* options = &args;
  // The options may be nested or be the args object itself. For example,
  // {"options":{"title":"Hi"}} and {"title":"Hi"} both give the title "Hi", while {"options":5} is
  // rejected below.
  if (args.is_object() && args.contains("options")) options = &args["options"];
  if (!options->is_object()) {
    call.reject("invalid args `options` for command `" + call.command() +
                "`: expected a notification object");
    return true;
  }
  auto text = [&](const char* key) -> std::expected<std::string, std::string> {
    auto found = options->find(key);
    // A missing or null key becomes an empty string, so a notification with neither title nor body
    // is still shown. Only a non-string value is refused.
    if (found == options->end() || found->is_null()) return std::string();
    if (!found->is_string()) {
      return std::unexpected("invalid args `options` for command `" + call.command() + "`: `" +
                             key + "` is not a string");
    }
    return found->get<std::string>();
  };
  auto title = text("title");
  auto body = text("body");
  if (!title || !body) {
    // When both fields are invalid, only the title's error is reported.
    call.reject(!title ? title.error() : body.error());
    return true;
  }
  NotificationSpec spec = from_program(call.app().context().settings);
  spec.title = *title;
  spec.body = *body;
  // On success the call is resolved with JSON null.
  if (auto shown = call.app().show_notification(spec); !shown) {
    call.reject(shown.error());
  } else {
    call.resolve(nullptr);
  }
  return true;
}

}  // namespace shell
