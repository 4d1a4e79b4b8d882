// The deep-link facility: URL schemes that start this program, registered
// with the desktop as a handler entry made the default in mimeapps.list.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/core/facility.hpp"

namespace shell {

// One Exec argument in desktop-entry form: quoted only when it holds a
// reserved character (xdg-utils cannot run a quoted program path), with the
// quoting escapes, "%%" for a literal percent and the string escapes on top.
std::string desktop_exec_argument(std::string_view argument);
// A string value of a desktop entry with its escapes.
std::string desktop_string_value(std::string_view text);

// The handler entry for `schemes`, started as `executable` with the URL.
std::string handler_desktop_entry(std::string_view name, std::string_view executable,
                                  const std::vector<std::string>& schemes);

// `existing` mimeapps.list text with each (MIME type, desktop id) pair made
// the default under [Default Applications]; every other line stays as it was.
std::string merge_mimeapps_defaults(
    std::string_view existing, const std::vector<std::pair<std::string, std::string>>& defaults);

// The URL a launch carries: only for exactly [program, one absolute URL of a
// configured scheme]; its serialisation.
std::optional<std::string> launch_deep_link(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

// One value that scheme registration writes under HKEY_CURRENT_USER on
// Windows; an empty name is the key's default value.
struct RegistryValue {
  std::string key;
  std::string name;
  std::string data;
  friend bool operator==(const RegistryValue&, const RegistryValue&) = default;
};

// The values that make `executable` the handler of `scheme` on Windows, in
// the order they are written: the scheme key with its description and the
// "URL Protocol" marker, its icon, and the command that passes the URL as
// the only argument.
std::vector<RegistryValue> scheme_registry_values(std::string_view scheme,
                                                  std::string_view bundle_identifier,
                                                  std::string_view executable);

// What the handler entry starts for the program file `resolved`: in an
// install whose `current` link names the file's directory, the program
// through that link, so that the entry still starts the program once a newer
// build has replaced this one; otherwise the file itself.
std::filesystem::path handler_executable(const std::filesystem::path& resolved);

// "<bundle id>-handler.desktop"
std::string handler_desktop_id(std::string_view bundle_identifier);

class DeepLinkFacility : public Facility {
 public:
  static constexpr std::string_view NEW_URL_EVENT = "deep-link://new-url";

  std::string_view name() const override { return "deep-link"; }
  Outcome init(const AppHandle& app) override;
  bool handle_command(std::string_view command, Invoke& call) override;

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The URLs the process was started with (at most one).
  std::vector<std::string> current() const;

  // Writes the handler entry and the mimeapps.list defaults where they do
  // not already hold what would be written; stops at the first scheme that
  // fails.
  Outcome register_schemes(const AppHandle& app);

  // Emits NEW_URL_EVENT with a one-element JSON array when `args` is a
  // program path and one URL of a configured scheme.
  void handle_cli_args(const AppHandle& app, const std::vector<std::string>& args);

 private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> current_;
};

}  // namespace shell
