// Page commands of the shell's own core: event bus, app facts, window queries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/types.hpp"

namespace shell {

class AppCore;
class Invoke;

// Handles a "plugin:" command of the core; false when it has no such command.
bool handle_platform_command(Invoke& call);

// Drops the listeners that pages of the window registered: their documents
// are gone. Native listeners stay.
void drop_page_listeners(AppCore& core, const std::string& window_label);

// Event names are made of ASCII letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(const std::string& name);

// The script that hands one event to the page callback `handler` in the
// window that listened.
std::string page_event_script(std::uint64_t handler, const std::string& event,
                              std::uint64_t listener_id, const std::string& payload_json);

// A monitor as the page sees it.
nlohmann::json monitor_json(const Monitor& monitor);
// The monitor that shares the most area with the rectangle; null when none.
nlohmann::json monitor_of_rectangle(const std::vector<Monitor>& monitors, int x, int y, int width,
                                    int height);

}  // namespace shell
