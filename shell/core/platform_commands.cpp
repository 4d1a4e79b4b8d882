/*
 * Routes page commands named "plugin:<plugin>|<name>" to handlers for the event bus, app facts and
 * window queries; each handler returns false for a name it lacks. Arguments are read by slot
 * helpers that reject with a sentence naming the key and command. A page's listeners are
 * PageEventForwarder entries in the core's listener map, recognised by their stored type, which is
 * how unlisten and drop_page_listeners leave native listeners alone. Window queries come from a
 * static table and run against the backend on the main thread, with the calling window as the
 * default target.
 */
#include "shell/core/platform_commands.hpp"

#include <algorithm>
#include <cctype>

#include "shell/core/app_core.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/json.hpp"
#include "shell/core/json_walk.hpp"

namespace shell {
namespace {

using Json = nlohmann::json;
using Answer = std::expected<Json, std::string>;

// A native listener that stands for a page's listener, so that a page can
// only ever remove listeners of its own kind.
struct PageEventForwarder {
  std::weak_ptr<AppCore> core;
  std::string window_label;
  std::uint64_t handler = 0;
  std::string event;
  // Shared with listen(), which writes the id into it only after app.listen() has returned, so the
  // forwarder can name its own id.
  std::shared_ptr<std::uint64_t> listener_id;

  // The backend offers no way yet to run a script in a window, so the page
  // is not reached; page_event_script() is what it would run there.
  void operator()(const std::string&) const {}
};

std::string invalid_args(const Invoke& call, const char* key, const std::string& detail) {
  return "invalid args `" + std::string(key) + "` for command `" + call.command() + "`: " + detail;
}

std::expected<std::string, std::string> event_slot(const Invoke& call) {
  auto event = args::required_string(call, "event");
  // Returning the expected as it is passes the error for a missing or mistyped argument through
  // unchanged.
  if (!event) return event;
  if (!valid_event_name(*event)) {
    return std::unexpected(invalid_args(
        call, "event", "only alphanumeric, '-', '/', ':', '_' permitted for event names"));
  }
  return event;
}

std::expected<std::uint64_t, std::string> u64_slot(const Invoke& call, const char* key) {
  auto value = args::required_value(call, key);
  if (!value) return std::unexpected(value.error());
  // An integer stored unsigned is accepted. One stored signed, such as -1, is reported as a wrong
  // value, and anything else (2.5 or a string) as a wrong type.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    return std::unexpected(invalid_args(
        call, key, "invalid value: " + args::describe_value(*value) + ", expected u64"));
  }
  return std::unexpected(
      invalid_args(call, key, "invalid type: " + args::describe_value(*value) + ", expected u64"));
}

std::expected<int, std::string> i32_slot(const Invoke& call, const char* key) {
  auto value = args::required_value(call, key);
  if (!value) return std::unexpected(value.error());
  // Any number within the i32 range is accepted and truncated toward zero, so 3.9 gives 3 and -0.5
  // gives 0. A number outside it, such as 3000000000, falls through to the same wrong-type message
  // as a string.
  if (value->is_number()) {
    double number = value->get<double>();
    if (number >= -2147483648.0 && number <= 2147483647.0) return static_cast<int>(number);
  }
  return std::unexpected(
      invalid_args(call, key, "invalid type: " + args::describe_value(*value) + ", expected i32"));
}

std::string payload_text(const Invoke& call) {
  const Json& args = call.args();
  // Missing args and a missing payload both give the JSON text null, so listeners get JSON text
  // either way.
  if (!args.is_object()) return "null";
  auto found = args.find("payload");
  if (found == args.end()) return "null";
  return write_json(*found);
}

void answer(Invoke& call, Answer result) {
  if (result) {
    call.resolve(std::move(*result));
  } else {
    call.reject(std::move(result.error()));
  }
}

bool event_command(std::string_view name, Invoke& call) {
  const AppHandle& app = call.app();
  // emit and emit_to are handled alike: both go to the whole app, and no target argument is read.
  if (name == "emit" || name == "emit_to") {
    auto event = event_slot(call);
    if (!event) {
      call.reject(event.error());
      return true;
    }
    // Deep links come from the desktop only: a page that could raise them
    // could complete a sign-in with a code of its choosing.
    if (event->starts_with("deep-link://")) {
      call.reject("event " + *event + " is raised by the shell only");
      return true;
    }
    // Native listeners hear every target.
    app.emit(*event, payload_text(call));
    call.resolve(nullptr);
    return true;
  }
  if (name == "listen") {
    auto event = event_slot(call);
    if (!event) {
      call.reject(event.error());
      return true;
    }
    auto handler = u64_slot(call, "handler");
    if (!handler) {
      call.reject(handler.error());
      return true;
    }
    // The id lives in shared storage made before the forwarder, because the forwarder must exist
    // before app.listen() hands back the id it is stored under.
    auto id = std::make_shared<std::uint64_t>(0);
    *id = app.listen(*event,
                     PageEventForwarder{app.core(), call.window_label(), *handler, *event, id});
    call.resolve(*id);
    return true;
  }
  if (name == "unlisten") {
    auto event = event_slot(call);
    if (!event) {
      call.reject(event.error());
      return true;
    }
    auto id = u64_slot(call, "eventId");
    if (!id) {
      call.reject(id.error());
      return true;
    }
    // The map is checked and changed under listeners_lock, which drop_page_listeners also takes.
    auto& core = *app.core();
    std::lock_guard held(core.listeners_lock);
    // Only an entry with the same event name whose callable is a PageEventForwarder is removed, so
    // a page cannot drop a native listener by guessing its id. An unknown id or a mismatch still
    // resolves with null.
    auto found = core.listeners.find(*id);
    if (found != core.listeners.end() && found->second.first == *event &&
        found->second.second.target<PageEventForwarder>() != nullptr) {
      core.listeners.erase(found);
    }
    call.resolve(nullptr);
    return true;
  }
  return false;
}

// Example: 1.4.0 with pre "beta.2" gives "1.4.0-beta.2"; with an empty pre it gives "1.4.0".
std::string version_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  return text;
}

bool app_command(std::string_view name, Invoke& call) {
  const AppContext& context = call.app().context();
  if (name == "name") {
    call.resolve(context.package.name);
  } else if (name == "version") {
    call.resolve(version_text(context.package.version));
  } else if (name == "identifier") {
    call.resolve(context.settings.bundle_identifier);
  } else {
    return false;
  }
  return true;
}

Json size_json(const WindowGeometry& g) { return {{"width", g.width}, {"height", g.height}}; }
Json position_json(const WindowGeometry& g) { return {{"x", g.x}, {"y", g.y}}; }

// A window query answered from the backend on the main thread.
using Query = Answer (*)(Backend&, const std::string& label, const Invoke& call);

template <class T>
Answer plain(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(value.error());
  return Json(*value);
}

// Fetches the whole geometry once and lets `pick` choose which part of it becomes the answer.
Answer from_geometry(Backend& backend, const std::string& label,
                     Json (*pick)(const WindowGeometry&)) {
  auto geometry = backend.geometry(label);
  if (!geometry) return std::unexpected(geometry.error());
  return pick(*geometry);
}

Query window_query(std::string_view name) {
  // A function-local static array of capture-less lambdas, each converting to the Query pointer
  // type. It is built once on first use and searched linearly by name.
  static const std::pair<std::string_view, Query> kQueries[] = {
      {"is_focused",
       [](Backend& b, const std::string& l, const Invoke&) { return plain(b.is_focused(l)); }},
      {"is_visible",
       [](Backend& b, const std::string& l, const Invoke&) { return plain(b.is_visible(l)); }},
      {"is_minimized",
       [](Backend& b, const std::string& l, const Invoke&) { return plain(b.is_minimized(l)); }},
      {"is_maximized",
       [](Backend& b, const std::string& l, const Invoke&) {
         return from_geometry(b, l, [](const WindowGeometry& g) { return Json(g.maximized); });
       }},
      {"is_fullscreen",
       [](Backend& b, const std::string& l, const Invoke&) {
         return from_geometry(b, l, [](const WindowGeometry& g) { return Json(g.fullscreen); });
       }},
      {"is_decorated",
       [](Backend& b, const std::string& l, const Invoke&) {
         return from_geometry(b, l, [](const WindowGeometry& g) { return Json(g.decorated); });
       }},
      {"inner_size", [](Backend& b, const std::string& l,
                        const Invoke&) { return from_geometry(b, l, size_json); }},
      {"outer_size", [](Backend& b, const std::string& l,
                        const Invoke&) { return from_geometry(b, l, size_json); }},
      {"inner_position", [](Backend& b, const std::string& l,
                            const Invoke&) { return from_geometry(b, l, position_json); }},
      {"outer_position", [](Backend& b, const std::string& l,
                            const Invoke&) { return from_geometry(b, l, position_json); }},
      {"get_all_windows",
       [](Backend& b, const std::string&, const Invoke&) -> Answer {
         return Json(b.window_labels());
       }},
      {"available_monitors",
       [](Backend& b, const std::string&, const Invoke&) -> Answer {
         Json all = Json::array();
         for (const auto& monitor : b.monitors()) all.push_back(monitor_json(monitor));
         return all;
       }},
      {"primary_monitor",
       [](Backend& b, const std::string&, const Invoke&) -> Answer {
         auto monitors = b.monitors();
         return monitors.empty() ? Json(nullptr) : monitor_json(monitors.front());
       }},
      {"current_monitor",
       [](Backend& b, const std::string& l, const Invoke&) -> Answer {
         auto geometry = b.geometry(l);
         if (!geometry) return std::unexpected(geometry.error());
         return monitor_of_rectangle(b.monitors(), geometry->x, geometry->y, geometry->width,
                                     geometry->height);
       }},
      {"monitor_from_point",
       [](Backend& b, const std::string&, const Invoke& call) -> Answer {
         auto x = i32_slot(call, "x");
         if (!x) return std::unexpected(x.error());
         auto y = i32_slot(call, "y");
         if (!y) return std::unexpected(y.error());
         // A 1×1 rectangle at the point overlaps only a monitor that contains the point, so a
         // point outside every monitor gives null.
         return monitor_of_rectangle(b.monitors(), *x, *y, 1, 1);
       }},
      {"start_dragging",
       [](Backend& b, const std::string& l, const Invoke&) -> Answer {
         if (auto done = b.start_dragging(l); !done) return std::unexpected(done.error());
         return Json(nullptr);
       }},
      {"internal_toggle_maximize",
       [](Backend& b, const std::string& l, const Invoke&) -> Answer {
         if (auto done = b.toggle_maximize(l); !done) return std::unexpected(done.error());
         return Json(nullptr);
       }},
  };
  for (const auto& [key, query] : kQueries) {
    if (key == name) return query;
  }
  return nullptr;
}

bool window_command(std::string_view name, Invoke& call) {
  Query query = window_query(name);
  if (query == nullptr) return false;
  // A label from the page targets that window; without one, the calling window is queried. An
  // error from reading the label rejects the call.
  auto label = args::optional_string(call, "label");
  if (!label) {
    call.reject(label.error());
    return true;
  }
  std::string target = label->value_or(call.window_label());
  auto core = call.app().core();
  Backend* backend = core->backend();
  if (backend == nullptr) {
    call.reject("no backend");
    return true;
  }
  // The lambda runs on the main thread, so it captures its own copy of the call and the target
  // label by value, not references into this frame.
  Invoke copy = call;
  answer(call, core->call_on_main<Json>(
                   [backend, target, copy, query]() { return query(*backend, target, copy); }));
  return true;
}

}  // namespace

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  // Each byte is taken as unsigned char, since std::isalnum on a negative char is undefined. Under
  // the default C locale, only ASCII letters and digits pass.
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string page_event_script(std::uint64_t handler, const std::string& event,
                              std::uint64_t listener_id, const std::string& payload_json) {
  // A payload that read_json rejects under kPageMessageLimits is still delivered, as a JSON string
  // holding its raw text.
  auto read = read_json(payload_json, kPageMessageLimits);
  Json payload = read ? std::move(*read) : Json(payload_json);
  Json message = {{"event", event}, {"id", listener_id}, {"payload", std::move(payload)}};
  // The script does nothing on a page without window.__KORVO__. Ascii mode escapes every non-ASCII
  // character, so the script text is plain ASCII.
  return "window.__KORVO__&&window.__KORVO__.core.runCallback(" + std::to_string(handler) + "," +
         write_json(message, true) + ");";
}

Json monitor_json(const Monitor& monitor) {
  Json position = {{"x", monitor.x}, {"y", monitor.y}};
  Json size = {{"width", monitor.width}, {"height", monitor.height}};
  // The work area is reported as the full monitor bounds and the scale factor as 1.0; no monitor
  // name is given.
  return {{"name", nullptr},
          {"position", position},
          {"size", size},
          {"scaleFactor", 1.0},
          {"workArea", {{"position", position}, {"size", size}}}};
}

Json monitor_of_rectangle(const std::vector<Monitor>& monitors, int x, int y, int width,
                          int height) {
  const Monitor* best = nullptr;
  long long best_area = 0;
  // Overlap is computed in long long so x + width cannot overflow int. Example: a 400×300 window
  // at (1800, 0) overlaps a 1920×1080 monitor at (0, 0) by 120×300 = 36000 and one at (1920, 0) by
  // 280×300 = 84000, so the second wins. Ties keep the earlier monitor, and zero overlap never
  // wins.
  for (const auto& monitor : monitors) {
    long long left = std::max<long long>(x, monitor.x);
    long long top = std::max<long long>(y, monitor.y);
    long long right = std::min<long long>(static_cast<long long>(x) + width,
                                          static_cast<long long>(monitor.x) + monitor.width);
    long long bottom = std::min<long long>(static_cast<long long>(y) + height,
                                           static_cast<long long>(monitor.y) + monitor.height);
    long long area = (right > left && bottom > top) ? (right - left) * (bottom - top) : 0;
    if (area > best_area) {
      best = &monitor;
      best_area = area;
    }
  }
  return best == nullptr ? Json(nullptr) : monitor_json(*best);
}

void drop_page_listeners(AppCore& core, const std::string& window_label) {
  std::lock_guard held(core.listeners_lock);
  std::erase_if(core.listeners, [&](const auto& entry) {
    // The `template` keyword is needed before target because the entry's type depends on the
    // generic lambda's parameter.
    const auto* forwarder = entry.second.second.template target<PageEventForwarder>();
    return forwarder != nullptr && forwarder->window_label == window_label;
  });
}

bool handle_platform_command(Invoke& call) {
  std::string_view key = call.command();
  // Example: "plugin:window|is_focused" has its bar at index 13, so plugin is the six characters
  // from index 7, "window", and name is "is_focused". A key without a bar, or with an unknown
  // plugin, is left to other handlers.
  if (!key.starts_with("plugin:")) return false;
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return false;
  std::string_view plugin = key.substr(7, bar - 7);
  std::string_view name = key.substr(bar + 1);
  if (plugin == "event") return event_command(name, call);
  if (plugin == "app") return app_command(name, call);
  if (plugin == "window") return window_command(name, call);
  return false;
}

}  // namespace shell
