// The command keys of the access table, by group, as the reference the
// derived table is checked against.
#pragma once

#include <string>
#include <vector>

namespace korvo::test {

// Returns a new vector holding prefix + name for each name, in the same order, and an empty vector
// when names is empty. For example, prefixed("plugin:event|", {"emit", "listen"}) gives
// {"plugin:event|emit", "plugin:event|listen"}. This spells out the platform keys of the form
// "plugin:<name>|<command>" without repeating the prefix on every command.
inline std::vector<std::string> prefixed(const std::string& prefix,
                                         const std::vector<std::string>& names) {
  std::vector<std::string> keys;
  // The strings are joined directly with no separator, so each prefix passed in must already end
  // in "|" for the keys to match the table's spelling.
  for (const auto& name : names) keys.push_back(prefix + name);
  return keys;
}

// Appends the lists end to end in the order given and keeps duplicates, so concat({{"a"}, {"b",
// "c"}}) is {"a", "b", "c"}. The group sizes checked in the table test (25, 10, 4 and 92) count
// exactly these concatenated entries.
inline std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  // Inserting at out.end() keeps the order inside each list and the order of the lists.
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
  return out;
}

// Granted by "main" and "remote-staging".
inline const std::vector<std::string> kGroupA = concat({
    {"desktop_notification_permission", "desktop_notification_send",
     "desktop_notification_settings"},
    prefixed("plugin:event|", {"emit", "emit_to", "listen", "unlisten"}),
    prefixed("plugin:notification|",
             {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
              "get_active", "get_pending", "is_permission_granted", "list_channels", "notify",
              "permission_state", "register_action_types", "register_listener", "remove_active",
              "request_permission", "show"}),
    {"plugin:opener|open_url", "plugin:window|internal_toggle_maximize"},
});

// Granted by "local-execution-staging".
inline const std::vector<std::string> kGroupB = {
    "local_runner_choose_project",
    "local_runner_connect",
    "local_runner_disconnect",
    "local_runner_interrupt",
    "local_runner_login",
    "local_runner_prepare",
    "local_runner_project_branches",
    "local_runner_review",
    "local_runner_status",
    "local_runner_usage",
};

// Granted by "remote-staging" alone.
inline const std::vector<std::string> kGroupC = {
    "open_child_window", "open_external", "plugin:window|start_dragging", "start_desktop_auth"};

// Granted by "main" alone.
inline const std::vector<std::string> kGroupD = concat({
    prefixed("plugin:app|",
             {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
              "shell_version", "supports_multiple_windows", "version"}),
    {"plugin:deep-link|get_current"},
    prefixed("plugin:image|", {"from_bytes", "from_path", "new", "rgba", "size"}),
    prefixed("plugin:menu|", {"append",
                              "create_default",
                              "get",
                              "insert",
                              "is_checked",
                              "is_enabled",
                              "items",
                              "new",
                              "popup",
                              "prepend",
                              "remove",
                              "remove_at",
                              "set_accelerator",
                              "set_as_app_menu",
                              "set_as_help_menu_for_nsapp",
                              "set_as_window_menu",
                              "set_as_windows_menu_for_nsapp",
                              "set_checked",
                              "set_enabled",
                              "set_icon",
                              "set_text",
                              "text"}),
    {"plugin:opener|reveal_item_in_dir"},
    prefixed("plugin:path|", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                              "resolve", "resolve_directory"}),
    {"plugin:resources|close"},
    prefixed("plugin:tray|",
             {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
              "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
              "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}),
    prefixed("plugin:webview|",
             {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
    prefixed("plugin:window-state|", {"filename", "restore_state", "save_window_state"}),
    prefixed("plugin:window|", {"activity_name",
                                "available_monitors",
                                "current_monitor",
                                "cursor_position",
                                "get_all_windows",
                                "inner_position",
                                "inner_size",
                                "is_always_on_top",
                                "is_closable",
                                "is_decorated",
                                "is_enabled",
                                "is_focused",
                                "is_fullscreen",
                                "is_maximizable",
                                "is_maximized",
                                "is_minimizable",
                                "is_minimized",
                                "is_resizable",
                                "is_visible",
                                "monitor_from_point",
                                "outer_position",
                                "outer_size",
                                "primary_monitor",
                                "scale_factor",
                                "scene_identifier",
                                "theme",
                                "title"}),
});

}  // namespace korvo::test
