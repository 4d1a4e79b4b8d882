// Plain records shared by the shell's core, its backends and the program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/core/context.hpp"

namespace shell {

struct WindowParams {
  std::string label;
  std::string url;  // an external URL, loaded from the network
  std::string title;
  double width = 800;
  double height = 600;
  double min_width = 0;
  double min_height = 0;
  std::string user_agent;
  // Document-start script of the top frame, after the shell's own scripts.
  std::string init_script;
};

struct WindowGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool decorated = true;
};

struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct MenuItemSpec {
  enum class Kind { text, separator };
  Kind kind = Kind::text;
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<RgbaIcon> icon;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = true;
};

struct NotificationSpec {
  std::string app_id;
  // What servers show as the sender and tie to its launcher entry and icon.
  std::string app_name;
  std::string icon_name;
  std::string desktop_entry;
  std::string title;
  std::string body;
  std::function<void()> on_click;  // may be empty
};

// How a started process ended.
struct ProcessExit {
  std::optional<std::uint32_t> code;  // exit code, as the system reports it
  std::optional<int> signal;          // terminating signal
};

struct RunEvent {
  enum class Kind { ready, exit_requested, window_close_requested, window_destroyed, exit };
  Kind kind = Kind::ready;
  std::optional<int> exit_code;  // exit_requested, exit
  std::string label;             // window events
  bool prevented = false;

  void prevent_exit() { prevented = true; }
  void prevent_close() { prevented = true; }
};

}  // namespace shell
