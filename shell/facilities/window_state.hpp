// The window-state facility: remembers each window's size, position and
// state by label in ".window-state.json" and gives them back when a window
// with that label is created again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/facility.hpp"
#include "shell/core/types.hpp"

namespace shell {

namespace window_state {

inline constexpr std::uint32_t SIZE = 0x01;
inline constexpr std::uint32_t POSITION = 0x02;
inline constexpr std::uint32_t MAXIMIZED = 0x04;
inline constexpr std::uint32_t VISIBLE = 0x08;
inline constexpr std::uint32_t DECORATIONS = 0x10;
inline constexpr std::uint32_t FULLSCREEN = 0x20;
inline constexpr std::uint32_t ALL = 0x3F;

inline constexpr std::string_view FILENAME = ".window-state.json";

// What is remembered of one window. Size and position are those of the
// window when it was last neither maximized, full-screen nor minimized.
struct Record {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const Record&, const Record&) = default;
};

using Records = std::map<std::string, Record, std::less<>>;

// Enough for every window a user keeps coming back to, and small enough that
// the file stays far below what its reader takes (each record is a few
// hundred bytes at most, its label included).
inline constexpr std::size_t MAX_RECORDS = 256;
inline constexpr std::size_t MAX_LABEL_BYTES = 256;
// Never dropped for want of room.
inline constexpr std::string_view MAIN_LABEL = "main";

// When each record was last used: a count that grows with every use.
using Uses = std::map<std::string, std::uint64_t, std::less<>>;
struct Stored {
  Records records;
  Uses used;
};

// True when a corner of the rectangle lies on one of the monitors (each
// monitor covering [x, x + width) by [y, y + height)).
bool rectangle_on_monitors(int x, int y, int width, int height,
                           const std::vector<Monitor>& monitors);

// The file's text; an unreadable or foreign text reads as no records, and a
// label whose record is malformed is skipped.
Records parse(std::string_view text);
std::string serialize(const Records& records);
// The same, with each record's last use ("used"; 0 when absent). Labels
// longer than MAX_LABEL_BYTES are skipped.
Stored parse_stored(std::string_view text);
std::string serialize(const Records& records, const Uses& used);
// Drops the least recently used records beyond `limit`; MAIN_LABEL stays.
void keep_most_recent(Stored& stored, std::size_t limit = MAX_RECORDS);

// What to apply to a window being restored.
struct Restore {
  WindowGeometry geometry;
  std::optional<bool> visible;  // only when VISIBLE is among the flags
};
Restore plan_restore(const WindowGeometry& current, const Record& saved, std::uint32_t flags,
                     const std::vector<Monitor>& monitors);

// The record to keep for a window in its present state. Properties outside
// `flags` keep their remembered value (or the default for a new window).
Record plan_save(const std::optional<Record>& previous, const WindowGeometry& now, bool visible,
                 bool minimized, std::uint32_t flags);

}  // namespace window_state

class WindowStateFacility : public Facility {
 public:
  explicit WindowStateFacility(std::uint32_t flags) : flags_(flags) {}

  std::string_view name() const override { return "window-state"; }
  Outcome init(const AppHandle& app) override;
  bool handle_command(std::string_view command, Invoke& call) override;
  void on_window_created(const AppHandle& app, const std::string& label) override;
  void on_run_event(const AppHandle& app, RunEvent& event) override;

  // The state file; empty when no configuration directory resolves.
  const std::filesystem::path& path() const { return path_; }

  Outcome restore(const AppHandle& app, const std::string& label, std::uint32_t flags);
  // Records the present state of the given windows (all when empty) and
  // writes the file.
  Outcome save(const AppHandle& app, const std::vector<std::string>& labels, std::uint32_t flags);
  // The same, writing on the blocking pool: writes asked for while one is
  // waiting go into that one. `done` gets the write's outcome.
  void save_later(const AppHandle& app, const std::vector<std::string>& labels, std::uint32_t flags,
                  std::function<void(Outcome)> done = {});

 private:
  Outcome record(const AppHandle& app, const std::vector<std::string>& labels, std::uint32_t flags);
  void touch(const std::string& label);
  Outcome write_file();

  std::uint32_t flags_;
  std::filesystem::path path_;
  std::mutex mutex_;
  window_state::Stored stored_;
  std::uint64_t uses_ = 0;
  bool write_waiting_ = false;
  std::vector<std::function<void(Outcome)>> write_callers_;
  // One write at a time, each of the newest records, so none undoes a later.
  std::mutex file_mutex_;
};

}  // namespace shell
