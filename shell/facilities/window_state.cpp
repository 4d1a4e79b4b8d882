/*
 * Remembers each window's geometry and state by label in a JSON file under the user's
 * configuration directory, and gives it back when a window with that label appears again. init
 * reads and prunes the file once. restore applies a remembered record through the backend on the
 * main thread, and record reads live windows there and merges them into stored_. save and
 * save_later write the file, save_later batching requests onto the blocking pool. mutex_ guards
 * stored_, uses_ and the pending-write state, and each use of a record gets a new count that
 * decides what pruning drops.
 */
#include "shell/facilities/window_state.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/app_core.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invoke.hpp"
#include "shell/core/json.hpp"
#include "shell/facilities/xdg.hpp"

namespace shell {
namespace window_state {

bool rectangle_on_monitors(int x, int y, int width, int height,
                           const std::vector<Monitor>& monitors) {
  // Widened to long long so that x + width cannot overflow int near its limits.
  const long long left = x;
  const long long top = y;
  const long long right = left + width;
  const long long bottom = top + height;
  // Example: a window at (-900, 100) that is 800 wide has corners at x -900 and -100, so against a
  // single 1920 by 1080 monitor at (0, 0) it counts as off-screen.
  const long long corners[4][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
  for (const auto& monitor : monitors) {
    const long long mx = monitor.x;
    const long long my = monitor.y;
    for (const auto& corner : corners) {
      if (corner[0] >= mx && corner[0] < mx + monitor.width && corner[1] >= my &&
          corner[1] < my + monitor.height) {
        return true;
      }
    }
  }
  return false;
}

namespace {

std::optional<Record> record_from(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  Record record;
  // An absent key keeps the Record default, while a present key of the wrong type or outside int
  // range rejects the whole record. Example: "width": 3000000000 is read as unsigned, exceeds
  // INT_MAX and rejects the record.
  auto number = [&](const char* key, int& out) {
    auto found = value.find(key);
    if (found == value.end()) return true;
    if (!found->is_number_integer()) return false;
    // Kept unsigned by the reader when positive; read as signed it would wrap.
    if (found->is_number_unsigned()) {
      if (found->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())) {
        return false;
      }
      out = static_cast<int>(found->get<std::uint64_t>());
      return true;
    }
    // Signed values are range-checked as long long before they are narrowed to int.
    auto read = found->get<long long>();
    if (read < std::numeric_limits<int>::min() || read > std::numeric_limits<int>::max()) {
      return false;
    }
    out = static_cast<int>(read);
    return true;
  };
  auto flag = [&](const char* key, bool& out) {
    auto found = value.find(key);
    if (found == value.end()) return true;
    if (!found->is_boolean()) return false;
    out = found->get<bool>();
    return true;
  };
  if (!number("x", record.x) || !number("y", record.y) || !number("width", record.width) ||
      !number("height", record.height) || !flag("maximized", record.maximized) ||
      !flag("visible", record.visible) || !flag("decorated", record.decorated) ||
      !flag("fullscreen", record.fullscreen)) {
    return std::nullopt;
  }
  return record;
}

}  // namespace

Stored parse_stored(std::string_view text) {
  Stored stored;
  auto document = read_json(text, kFileJsonLimits);
  // Unreadable text or a top level that is not an object gives an empty Stored, so the windows
  // open as created.
  if (!document || !document->is_object()) return stored;
  for (const auto& [label, value] : document->items()) {
    if (label.size() > MAX_LABEL_BYTES) continue;
    auto record = record_from(value);
    if (!record) continue;
    stored.records.emplace(label, *record);
    // "used" is kept only as a non-negative integer. Otherwise the record has no use and counts as
    // 0 when pruning.
    auto used = value.find("used");
    if (used != value.end() && used->is_number_unsigned()) {
      stored.used.emplace(label, used->get<std::uint64_t>());
    }
  }
  return stored;
}

Records parse(std::string_view text) { return parse_stored(text).records; }

std::string serialize(const Records& records, const Uses& used) {
  nlohmann::json document = nlohmann::json::object();
  for (const auto& [label, record] : records) {
    // operator[] inserts the label's object and the assignment replaces it; "used" is added only
    // for labels that have one.
    auto& entry = document[label];
    entry = {
        {"x", record.x},
        {"y", record.y},
        {"width", record.width},
        {"height", record.height},
        {"maximized", record.maximized},
        {"visible", record.visible},
        {"decorated", record.decorated},
        {"fullscreen", record.fullscreen},
    };
    if (auto found = used.find(label); found != used.end()) entry["used"] = found->second;
  }
  // Uses a two-space indent and ends with a newline. replace substitutes for invalid UTF-8 in
  // labels instead of letting dump throw.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string serialize(const Records& records) { return serialize(records, {}); }

void keep_most_recent(Stored& stored, std::size_t limit) {
  if (stored.records.size() <= limit) return;
  auto use_of = [&](const std::string& label) {
    auto found = stored.used.find(label);
    return found == stored.used.end() ? std::uint64_t{0} : found->second;
  };
  std::vector<std::pair<std::uint64_t, std::string>> order;
  for (const auto& [label, record] : stored.records) {
    if (label != MAIN_LABEL) order.emplace_back(use_of(label), label);
  }
  // When main is present it takes one slot and is never in order, so room is what the other labels
  // may fill. Example: limit 2 with main, a used 5, b used 9 and c with no use gives room 1 and
  // the order b, a, c, so a and c are erased.
  const std::size_t room = limit - (stored.records.contains(MAIN_LABEL) ? 1 : 0);
  if (order.size() <= room) return;
  // Most recent first; equal uses keep the earlier label.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (std::size_t i = room; i < order.size(); ++i) {
    stored.records.erase(order[i].second);
    stored.used.erase(order[i].second);
  }
}

Restore plan_restore(const WindowGeometry& current, const Record& saved, std::uint32_t flags,
                     const std::vector<Monitor>& monitors) {
  // Starts from the window's present geometry, so every property outside flags stays as it is.
  Restore plan{.geometry = current};
  WindowGeometry& g = plan.geometry;
  // A saved size of zero, as in a record whose size was never taken, leaves the current size.
  if ((flags & SIZE) != 0 && saved.width > 0 && saved.height > 0) {
    g.width = saved.width;
    g.height = saved.height;
  }
  // The saved rectangle is tested with its saved size even when SIZE is not asked for. A place
  // that no monitor shows keeps the current position.
  if ((flags & POSITION) != 0 &&
      rectangle_on_monitors(saved.x, saved.y, saved.width, saved.height, monitors)) {
    g.x = saved.x;
    g.y = saved.y;
  }
  if ((flags & MAXIMIZED) != 0) g.maximized = saved.maximized;
  if ((flags & DECORATIONS) != 0) g.decorated = saved.decorated;
  if ((flags & FULLSCREEN) != 0) g.fullscreen = saved.fullscreen;
  // visible stays nullopt unless it is asked for, and then the caller neither shows nor hides the
  // window.
  if ((flags & VISIBLE) != 0) plan.visible = saved.visible;
  return plan;
}

Record plan_save(const std::optional<Record>& previous, const WindowGeometry& now, bool visible,
                 bool minimized, std::uint32_t flags) {
  Record record = previous.value_or(Record{});
  // A maximized, full-screen or minimized window does not show the size and
  // place it should come back with; keep the remembered ones when there are.
  const bool normal = !now.maximized && !now.fullscreen && !minimized;
  // A first record takes whatever rectangle the window has, even a maximized one, so a new record
  // is not left at 0 by 0. Example: a maximized 1920 by 1080 window that already has an 800 by 600
  // record keeps 800 by 600.
  const bool take_rectangle = (normal || !previous) && now.width > 0 && now.height > 0;
  if ((flags & SIZE) != 0 && take_rectangle) {
    record.width = now.width;
    record.height = now.height;
  }
  if ((flags & POSITION) != 0 && take_rectangle) {
    record.x = now.x;
    record.y = now.y;
  }
  if ((flags & MAXIMIZED) != 0 && !minimized) record.maximized = now.maximized;
  if ((flags & FULLSCREEN) != 0 && !minimized) record.fullscreen = now.fullscreen;
  if ((flags & DECORATIONS) != 0) record.decorated = now.decorated;
  if ((flags & VISIBLE) != 0) record.visible = visible;
  return record;
}

}  // namespace window_state

namespace {

// Accepts only an integer from 0 to 4294967295, and the rejection message names the command.
// Example: -1 and 4294967296 both give "invalid value", while the string "3" gives "invalid type".
std::expected<std::uint32_t, std::string> flags_slot(const Invoke& call) {
  auto value = args::required_value(call, "flags");
  if (!value) return std::unexpected(value.error());
  auto invalid = [&](const std::string& detail) {
    return std::unexpected("invalid args `flags` for command `" + call.command() + "`: " + detail);
  };
  if (value->is_number_unsigned() || value->is_number_integer()) {
    if (value->is_number_integer() && value->get<std::int64_t>() < 0) {
      return invalid("invalid value: " + args::describe_value(*value) + ", expected u32");
    }
    auto flags = value->get<std::uint64_t>();
    if (flags > std::numeric_limits<std::uint32_t>::max()) {
      return invalid("invalid value: " + args::describe_value(*value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(flags);
  }
  return invalid("invalid type: " + args::describe_value(*value) + ", expected u32");
}

// One window's state as read on the main thread, carried back to be merged under the lock.
struct Observed {
  std::string label;
  WindowGeometry geometry;
  bool visible = true;
  bool minimized = false;
};

}  // namespace

Outcome WindowStateFacility::init(const AppHandle& app) {
  auto config = xdg::config_home();
  // path_ stays empty, and save and save_later then treat that as nothing to write.
  if (!config) return {};  // nothing to remember windows in; they open as created
  path_ = *config / app.context().settings.bundle_identifier / window_state::FILENAME;
  // Not a regular file, or far too large: as for a malformed one, the
  // windows open as created.
  auto text = xdg::read_file(path_);
  if (!text) {
    std::fprintf(stderr, "window state not restored: %s\n", text.error().c_str());
    return {};
  }
  std::lock_guard held(mutex_);
  // An absent file, read as no inner value, starts with no records.
  stored_ = text->has_value() ? window_state::parse_stored(**text) : window_state::Stored{};
  window_state::keep_most_recent(stored_);
  // Kept as ranks from 1, so a count read from the file can never wrap the counter.
  std::vector<std::pair<std::uint64_t, std::string>> order;
  // Example: uses of 500 for a and 7 for b become b = 1 and a = 2, and uses_ ends at 2, so the
  // next touch gives 3.
  for (const auto& [label, used] : stored_.used) order.emplace_back(used, label);
  std::sort(order.begin(), order.end());
  for (const auto& [used, label] : order) stored_.used[label] = ++uses_;
  return {};
}

void WindowStateFacility::touch(const std::string& label) {
  // The caller holds mutex_. A label without a record gets no use.
  if (stored_.records.contains(label)) stored_.used[label] = ++uses_;
}

Outcome WindowStateFacility::restore(const AppHandle& app, const std::string& label,
                                     std::uint32_t flags) {
  std::optional<window_state::Record> saved;
  {
    std::lock_guard held(mutex_);
    if (auto found = stored_.records.find(label); found != stored_.records.end()) {
      saved = found->second;
      touch(label);
    }
  }
  // A label that was never saved is not an error; the window keeps its created geometry.
  if (!saved) return {};
  auto core = app.core();
  Backend* backend = core->backend();
  if (backend == nullptr) return std::unexpected(std::string("no backend"));
  // The lambda captures the label, the flags and the record by value, so it reads nothing that
  // mutex_ guards.
  return core->call_on_main<void>([backend, label, flags, saved = *saved]() -> Outcome {
    auto current = backend->geometry(label);
    if (!current) return std::unexpected(current.error());
    auto plan = window_state::plan_restore(*current, saved, flags, backend->monitors());
    // Visibility is applied only after the geometry is set, and a failed set_geometry returns
    // before it.
    if (auto applied = backend->set_geometry(label, plan.geometry); !applied) return applied;
    if (plan.visible) return *plan.visible ? backend->show(label) : backend->hide(label);
    return {};
  });
}

Outcome WindowStateFacility::record(const AppHandle& app, const std::vector<std::string>& labels,
                                    std::uint32_t flags) {
  auto core = app.core();
  Backend* backend = core->backend();
  if (backend == nullptr) return std::unexpected(std::string("no backend"));
  // Windows are read on the main thread and stored_ is updated only afterwards under mutex_, so
  // the lock is not held across that call.
  auto observed = core->call_on_main<std::vector<Observed>>(
      [backend, labels]() -> std::expected<std::vector<Observed>, std::string> {
        std::vector<Observed> found;
        auto wanted = labels.empty() ? backend->window_labels() : labels;
        for (const auto& label : wanted) {
          auto geometry = backend->geometry(label);
          if (!geometry) continue;  // gone already, or never there
          Observed one{.label = label, .geometry = *geometry};
          // When a query fails, the window counts as visible and not minimized.
          one.visible = backend->is_visible(label).value_or(true);
          one.minimized = backend->is_minimized(label).value_or(false);
          found.push_back(std::move(one));
        }
        return found;
      });
  if (!observed) return std::unexpected(observed.error());

  std::lock_guard held(mutex_);
  for (const auto& one : *observed) {
    // Labels that parse_stored would skip are not stored either.
    if (one.label.size() > window_state::MAX_LABEL_BYTES) continue;
    std::optional<window_state::Record> previous;
    if (auto found = stored_.records.find(one.label); found != stored_.records.end()) {
      previous = found->second;
    }
    stored_.records[one.label] =
        window_state::plan_save(previous, one.geometry, one.visible, one.minimized, flags);
    touch(one.label);
  }
  // Recording new labels can push the count past MAX_RECORDS, so pruning follows.
  window_state::keep_most_recent(stored_);
  return {};
}

Outcome WindowStateFacility::write_file() {
  // file_mutex_ is taken before the snapshot, so a write that waited serializes what stored_ holds
  // when its turn comes, not what it held when the write was asked for.
  std::lock_guard writing(file_mutex_);
  std::string text;
  {
    std::lock_guard held(mutex_);
    text = window_state::serialize(stored_.records, stored_.used);
  }
  return xdg::write_file_atomically(path_, text);
}

Outcome WindowStateFacility::save(const AppHandle& app, const std::vector<std::string>& labels,
                                  std::uint32_t flags) {
  if (path_.empty()) return {};
  if (auto recorded = record(app, labels, flags); !recorded) return recorded;
  return write_file();
}

void WindowStateFacility::save_later(const AppHandle& app, const std::vector<std::string>& labels,
                                     std::uint32_t flags, std::function<void(Outcome)> done) {
  // The windows are recorded now, on the calling thread, and only the write is deferred. With no
  // file, or when recording fails, done gets the outcome at once.
  auto recorded = path_.empty() ? Outcome{} : record(app, labels, flags);
  if (path_.empty() || !recorded) {
    if (done) done(recorded);
    return;
  }
  {
    std::lock_guard held(mutex_);
    if (done) write_callers_.push_back(std::move(done));
    // A write already queued will serialize the newly recorded state as well, so this caller's
    // done only joins its list.
    if (write_waiting_) return;
    write_waiting_ = true;
  }
  std::weak_ptr<AppCore> weak = app.core();
  app.runtime().submit_blocking([this, weak] {
    auto core = weak.lock();  // keeps this facility
    if (!core) return;        // the facility, and its callers, are gone
    std::vector<std::function<void(Outcome)>> callers;
    {
      std::lock_guard held(mutex_);
      // Cleared before writing, so a save asked for during this write queues a new task rather
      // than joining one whose snapshot may already be taken.
      write_waiting_ = false;
      callers.swap(write_callers_);
    }
    Outcome written = write_file();
    if (!written) std::fprintf(stderr, "window state not saved: %s\n", written.error().c_str());
    // Every batched caller gets the same outcome of this one write.
    for (auto& caller : callers) caller(written);
  });
}

void WindowStateFacility::on_window_created(const AppHandle& app, const std::string& label) {
  // Failures are only logged, and the window stays as it was created.
  if (auto restored = restore(app, label, flags_); !restored) {
    std::fprintf(stderr, "window state of %s not restored: %s\n", label.c_str(),
                 restored.error().c_str());
  }
}

void WindowStateFacility::on_run_event(const AppHandle& app, RunEvent& event) {
  if (event.kind == RunEvent::Kind::window_close_requested) {
    // Off the event loop: a close must not wait for the disk.
    save_later(app, {event.label}, flags_);
    return;
  }
  if (event.kind != RunEvent::Kind::exit) return;
  // The last save is whole before the process goes.
  if (auto saved = save(app, {}, flags_); !saved) {
    std::fprintf(stderr, "window state not saved: %s\n", saved.error().c_str());
  }
}

bool WindowStateFacility::handle_command(std::string_view command, Invoke& call) {
  if (command == "filename") {
    call.resolve(std::string(window_state::FILENAME));
    return true;
  }
  if (command == "save_window_state") {
    auto flags = flags_slot(call);
    if (!flags) {
      call.reject(flags.error());
      return true;
    }
    // call is copied into the callback, which resolves it when the batched write finishes;
    // handle_command returns before that happens.
    save_later(call.app(), {}, *flags, [call](Outcome saved) mutable {
      if (saved) {
        call.resolve(nullptr);
      } else {
        call.reject(saved.error());
      }
    });
    return true;
  }
  if (command == "restore_state") {
    auto label = args::required_string(call, "label");
    if (!label) {
      call.reject(label.error());
      return true;
    }
    auto flags = flags_slot(call);
    if (!flags) {
      call.reject(flags.error());
      return true;
    }
    // Unlike save_window_state, this answers at once from the outcome of restore.
    auto restored = restore(call.app(), *label, *flags);
    if (restored) {
      call.resolve(nullptr);
    } else {
      call.reject(restored.error());
    }
    return true;
  }
  // false tells the caller that the command does not belong to this facility.
  return false;
}

}  // namespace shell
