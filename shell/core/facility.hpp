// A unit of the shell with a name, settings, an init step, page commands
// ("plugin:<name>|<command>") and an optional page script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/app_handle.hpp"

namespace shell {

class Invoke;

class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;

  // Called in registration order while the application is built, before any
  // window exists. A failure stops start-up with its text.
  virtual Outcome init(const AppHandle& /*app*/) { return {}; }

  // A page command of this facility that passed the access check. Returns
  // false when the facility has no such command.
  virtual bool handle_command(std::string_view /*command*/, Invoke& /*call*/) { return false; }

  // Added to every window after the page-API scripts.
  virtual std::string page_script() const { return {}; }

  // A top-document navigation to an address the engine cannot show, allowed
  // as the page's open_url with these scopes. Returns false when the facility
  // does not open addresses.
  virtual bool open_navigation(const AppHandle& /*app*/,
                               const std::vector<std::uint64_t>& /*scope_ids*/,
                               const std::string& /*url*/) {
    return false;
  }

  virtual void on_window_created(const AppHandle& /*app*/, const std::string& /*label*/) {}
  virtual void on_run_event(const AppHandle& /*app*/, RunEvent& /*event*/) {}
};

}  // namespace shell
