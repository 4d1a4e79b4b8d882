/*
 * Stands in for a windowing platform entirely in memory: every window, tray, dialog, notification
 * and process call reads or updates a record under lock_, and a test can inject a failure per
 * operation and label. run() drives a queue of closures on whichever thread calls it, and post,
 * navigate and the test-side triggers feed that queue so events reach BackendEvents on the loop
 * thread. Each finished closure, shown notification and started process bumps generation_, which
 * wait_until watches alongside a short poll. Several test helpers go through run_on_loop, which
 * blocks the caller until the loop has run their work.
 */
#include "shell/headless/headless_backend.hpp"

#include <future>

#include "url/url.hpp"

namespace shell::headless {

// Until set_process_result replaces it, every started process reports exit code 0 without anything
// being run.
HeadlessBackend::HeadlessBackend()
    : process_result_(
          [](const std::vector<std::string>&) -> std::expected<ProcessExit, std::string> {
            return ProcessExit{.code = 0};
          }) {}

void HeadlessBackend::run(BackendEvents& events) {
  {
    std::lock_guard held(lock_);
    events_ = &events;
    quit_ = false;
    // Pushed to the front, so on_loop_ready runs before any work that was posted before run()
    // began.
    queue_.push_front([&events] { events.on_loop_ready(); });
  }
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock held(lock_);
      // quit_ is tested first, so once quit() is called no more queued work runs, even when the
      // queue is not empty.
      wake_.wait(held, [&] { return quit_ || !queue_.empty(); });
      if (quit_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    // Bumping the generation after each closure lets wait_until re-check its condition as soon as
    // the loop has done something.
    changed();
  }
  // Work still queued is discarded and events_ is cleared, so closures that check events_ find no
  // listener from this run.
  std::lock_guard held(lock_);
  events_ = nullptr;
  queue_.clear();
}

// Callable from any thread; notifying one waiter is enough because only the run() thread waits on
// wake_.
void HeadlessBackend::post(std::function<void()> work) {
  std::lock_guard held(lock_);
  queue_.push_back(std::move(work));
  wake_.notify_one();
}

void HeadlessBackend::quit() {
  std::lock_guard held(lock_);
  quit_ = true;
  wake_.notify_one();
}

// The caller must hold lock_. The exact (operation, label) entry wins over the label-less one:
// after fail("show", "boom") stores ("show", ""), show("main") misses ("show", "main") and gets
// "boom". A found fault stays in place and fails every later call until clear_faults.
std::optional<std::string> HeadlessBackend::fault(const std::string& operation,
                                                  const std::string& label) {
  for (const auto& key :
       {std::make_pair(operation, label), std::make_pair(operation, std::string())}) {
    if (auto found = faults_.find(key); found != faults_.end()) return found->second;
  }
  return std::nullopt;
}

// An empty label stores the wildcard entry that fault() falls back to for any label; setting the
// same pair again replaces its text.
void HeadlessBackend::fail(const std::string& operation, const std::string& text,
                           const std::string& label) {
  std::lock_guard held(lock_);
  faults_[{operation, label}] = text;
}

void HeadlessBackend::clear_faults() {
  std::lock_guard held(lock_);
  faults_.clear();
}

// Uses its own mutex rather than lock_, and callers such as show_notification and run_process call
// it only after releasing lock_.
void HeadlessBackend::changed() {
  std::lock_guard held(changed_lock_);
  ++generation_;
  changed_.notify_all();
}

// Returns true as soon as condition holds; otherwise it re-checks on each generation bump or every
// 10 ms, and once the deadline passes it checks one last time. With a 25 ms bound and no change,
// checks run near 0, 10, 20 and 25 ms.
bool HeadlessBackend::wait_until(std::function<bool()> condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::unique_lock held(changed_lock_);
  for (;;) {
    // condition runs without changed_lock_, so the loop's changed() is never held up behind a slow
    // condition and the condition may itself take that lock.
    held.unlock();
    bool met = condition();
    held.lock();
    if (met) return true;
    // Conditions may depend on other threads too: look again at least every 10 ms.
    auto next =
        std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    auto seen = generation_;
    changed_.wait_until(held, next, [&] { return generation_ != seen; });
    // Timed out: the last check runs unlocked and its answer is returned.
    if (std::chrono::steady_clock::now() >= deadline) {
      held.unlock();
      return condition();
    }
  }
}

// The caller must hold lock_; the pointer is valid only while the record stays in windows_.
WindowRecord* HeadlessBackend::find(const std::string& label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

// A fault for "create_window" and this label returns before windows_ is touched.
Outcome HeadlessBackend::create_window(const WindowParams& params, const WindowScripts& scripts,
                                       const AppContext&) {
  std::lock_guard held(lock_);
  if (auto text = fault("create_window", params.label)) return std::unexpected(*text);
  WindowRecord record{.params = params, .scripts = scripts, .url = params.url};
  record.navigations.push_back(params.url);
  record.focused = true;
  // The new window takes the focus from every existing one.
  for (auto& [label, other] : windows_) other.focused = false;
  // Placed at the origin, with the requested size narrowed to int.
  record.geometry = {.x = 0, .y = 0, .width = int(params.width), .height = int(params.height)};
  // A duplicate label overwrites the earlier record, including its navigation history.
  windows_[params.label] = std::move(record);
  return {};
}

std::vector<std::string> HeadlessBackend::window_labels() {
  std::lock_guard held(lock_);
  std::vector<std::string> labels;
  for (auto& [label, record] : windows_) labels.push_back(label);
  return labels;
}

// Expands to a window method whose fault key is its own name via #name, e.g. "toggle_maximize";
// faults are checked before the lookup, so an injected fault wins even for an unknown label.
#define HEADLESS_WINDOW_OP(name, body)                                           \
  Outcome HeadlessBackend::name(const std::string& label) {                      \
    std::lock_guard held(lock_);                                                 \
    if (auto text = fault(#name, label)) return std::unexpected(*text);          \
    auto* record = find(label);                                                  \
    if (record == nullptr) return std::unexpected("window not found: " + label); \
    body;                                                                        \
    return {};                                                                   \
  }

// start_dragging only checks the fault and the window's existence; focus also clears every other
// window's focus and counts the request in focus_requests.
HEADLESS_WINDOW_OP(show, record->visible = true)
HEADLESS_WINDOW_OP(unminimize, record->minimized = false)
HEADLESS_WINDOW_OP(hide, record->visible = false)
HEADLESS_WINDOW_OP(start_dragging, (void)record)
HEADLESS_WINDOW_OP(toggle_maximize, record->geometry.maximized = !record->geometry.maximized)
HEADLESS_WINDOW_OP(focus, {
  for (auto& [other_label, other] : windows_) other.focused = false;
  record->focused = true;
  ++record->focus_requests;
})
#undef HEADLESS_WINDOW_OP

Outcome HeadlessBackend::navigate(const std::string& label, const std::string& url) {
  // The URL and history change at once, while on_document_replaced reaches the listener only when
  // the loop runs the queued closure.
  std::lock_guard held(lock_);
  if (auto text = fault("navigate", label)) return std::unexpected(*text);
  auto* record = find(label);
  if (record == nullptr) return std::unexpected("window not found: " + label);
  record->url = url;
  record->navigations.push_back(url);
  // As a real view would, later: the new document commits after the call.
  queue_.push_back([this, label] {
    if (events_ != nullptr) events_->on_document_replaced(label);
  });
  wake_.notify_one();
  return {};
}

// Same pattern as the window operations, returning one record field by value; the fault key is
// again the method name.
#define HEADLESS_WINDOW_QUERY(name, type, expr)                                      \
  std::expected<type, std::string> HeadlessBackend::name(const std::string& label) { \
    std::lock_guard held(lock_);                                                     \
    if (auto text = fault(#name, label)) return std::unexpected(*text);              \
    auto* record = find(label);                                                      \
    if (record == nullptr) return std::unexpected("window not found: " + label);     \
    return expr;                                                                     \
  }

HEADLESS_WINDOW_QUERY(current_url, std::string, record->url)
HEADLESS_WINDOW_QUERY(is_focused, bool, record->focused)
HEADLESS_WINDOW_QUERY(is_visible, bool, record->visible)
HEADLESS_WINDOW_QUERY(is_minimized, bool, record->minimized)
HEADLESS_WINDOW_QUERY(geometry, WindowGeometry, record->geometry)
#undef HEADLESS_WINDOW_QUERY

Outcome HeadlessBackend::set_geometry(const std::string& label, const WindowGeometry& geometry) {
  // The whole geometry is replaced, the maximized flag included.
  std::lock_guard held(lock_);
  auto* record = find(label);
  if (record == nullptr) return std::unexpected("window not found: " + label);
  record->geometry = geometry;
  return {};
}

// One fixed 1920 by 1080 monitor at the origin; no record or lock is involved.
std::vector<Monitor> HeadlessBackend::monitors() { return {Monitor{0, 0, 1920, 1080}}; }

Outcome HeadlessBackend::create_tray(const TraySpec& spec) {
  std::lock_guard held(lock_);
  if (auto text = fault("create_tray", spec.id)) return std::unexpected(*text);
  // The tooltip starts as the spec's own and changes only through set_tray_tooltip; an existing id
  // is overwritten.
  trays_[spec.id] = TrayRecord{spec, spec.tooltip};
  return {};
}

bool HeadlessBackend::has_tray(const std::string& id) {
  std::lock_guard held(lock_);
  return trays_.contains(id);
}

Outcome HeadlessBackend::set_tray_tooltip(const std::string& id, const std::string& text) {
  std::lock_guard held(lock_);
  if (auto error = fault("set_tray_tooltip", id)) return std::unexpected(*error);
  auto found = trays_.find(id);
  if (found == trays_.end()) return std::unexpected("tray not found: " + id);
  found->second.tooltip = text;
  return {};
}

Outcome HeadlessBackend::set_menu_item_text(const std::string& item_id, const std::string& text) {
  std::lock_guard held(lock_);
  if (auto error = fault("set_menu_item_text", item_id)) return std::unexpected(*error);
  // Searches every tray's menu in map order and changes only the first item with this id.
  for (auto& [id, tray] : trays_) {
    for (auto& item : tray.spec.menu) {
      if (item.id == item_id) {
        item.text = text;
        return {};
      }
    }
  }
  return std::unexpected("menu item not found: " + item_id);
}

Outcome HeadlessBackend::set_menu_item_enabled(const std::string& item_id, bool enabled) {
  std::lock_guard held(lock_);
  if (auto error = fault("set_menu_item_enabled", item_id)) return std::unexpected(*error);
  for (auto& [id, tray] : trays_) {
    for (auto& item : tray.spec.menu) {
      if (item.id == item_id) {
        item.enabled = enabled;
        return {};
      }
    }
  }
  return std::unexpected("menu item not found: " + item_id);
}

// Every call records its title. With an answer already queued, done runs at once on the caller's
// thread; otherwise done waits for queue_picker_answer, oldest first.
void HeadlessBackend::pick_folders(
    const std::string& title, std::function<void(std::optional<std::vector<std::string>>)> done) {
  std::unique_lock held(lock_);
  picker_titles_.push_back(title);
  if (!picker_answers_.empty()) {
    auto answer = std::move(picker_answers_.front());
    picker_answers_.pop_front();
    // lock_ is released before done runs so done can call back into the backend without blocking
    // on the non-recursive mutex.
    held.unlock();
    done(std::move(answer));
    return;
  }
  pending_pickers_.push_back(std::move(done));
}

// Hands the answer to the oldest waiting picker through the loop, or keeps it for the next
// pick_folders when none waits.
void HeadlessBackend::queue_picker_answer(std::optional<std::vector<std::string>> answer) {
  std::function<void(std::optional<std::vector<std::string>>)> waiting;
  {
    std::lock_guard held(lock_);
    if (pending_pickers_.empty()) {
      picker_answers_.push_back(std::move(answer));
      return;
    }
    waiting = std::move(pending_pickers_.front());
    pending_pickers_.erase(pending_pickers_.begin());
  }
  // The waiting done runs on the loop thread, outside lock_.
  post([waiting = std::move(waiting), answer = std::move(answer)]() mutable {
    waiting(std::move(answer));
  });
}

std::vector<std::string> HeadlessBackend::picker_titles() {
  std::lock_guard held(lock_);
  return picker_titles_;
}

// Each box is recorded with dismissed set to the auto-dismiss flag, so an auto-dismissed box is
// never picked by dismiss_message_box and its done runs at once on the caller's thread.
void HeadlessBackend::show_message_box(const std::string& title, const std::string& text,
                                       std::function<void()> done) {
  std::unique_lock held(lock_);
  boxes_.push_back({title, text, auto_dismiss_});
  if (auto_dismiss_) {
    held.unlock();
    done();
    return;
  }
  box_done_.push_back(std::move(done));
}

std::vector<MessageBoxRecord> HeadlessBackend::message_boxes() {
  std::lock_guard held(lock_);
  return boxes_;
}

// boxes_ and box_done_ stay in step because only boxes left open store a callback: the first
// undismissed record belongs to the oldest waiting done. Returns false when no callback waits;
// otherwise done is posted to the loop.
bool HeadlessBackend::dismiss_message_box() {
  std::function<void()> done;
  {
    std::lock_guard held(lock_);
    for (std::size_t i = 0; i < boxes_.size(); ++i) {
      if (!boxes_[i].dismissed) {
        boxes_[i].dismissed = true;
        break;
      }
    }
    if (box_done_.empty()) return false;
    done = std::move(box_done_.front());
    box_done_.erase(box_done_.begin());
  }
  post(std::move(done));
  return true;
}

void HeadlessBackend::auto_dismiss_message_boxes(bool on) {
  std::lock_guard held(lock_);
  auto_dismiss_ = on;
}

Outcome HeadlessBackend::show_notification(const NotificationSpec& spec) {
  {
    std::lock_guard held(lock_);
    // Looked up with an empty label, so only a label-less fail("notification", ...) applies.
    if (auto text = fault("notification", "")) return std::unexpected(*text);
    notifications_.push_back(spec);
  }
  // Called after lock_ is released, in the order changed() expects.
  changed();
  return {};
}

std::vector<NotificationSpec> HeadlessBackend::notifications() {
  std::lock_guard held(lock_);
  return notifications_;
}

// An index past the end, or a notification without on_click, does nothing; the handler is copied
// under lock_ and run on the loop.
void HeadlessBackend::click_notification(std::size_t index) {
  std::function<void()> click;
  {
    std::lock_guard held(lock_);
    if (index < notifications_.size()) click = notifications_[index].on_click;
  }
  if (click) post(std::move(click));
}

// argv is recorded even when an injected fault fails the call.
std::expected<ProcessExit, std::string> HeadlessBackend::run_process(
    const std::vector<std::string>& argv) {
  decltype(process_result_) result;
  {
    std::lock_guard held(lock_);
    processes_.push_back(argv);
    if (auto text = fault("process", "")) return std::unexpected(*text);
    // Copied so the result function runs outside lock_ and may itself call the backend's
    // accessors.
    result = process_result_;
  }
  changed();
  return result(argv);
}

std::vector<std::vector<std::string>> HeadlessBackend::processes() {
  std::lock_guard held(lock_);
  return processes_;
}

void HeadlessBackend::set_process_result(
    std::function<std::expected<ProcessExit, std::string>(const std::vector<std::string>&)>
        result) {
  std::lock_guard held(lock_);
  process_result_ = std::move(result);
}

// Returns a copy, a snapshot that later changes to the record do not alter.
std::optional<WindowRecord> HeadlessBackend::window(const std::string& label) {
  std::lock_guard held(lock_);
  auto* record = find(label);
  if (record == nullptr) return std::nullopt;
  return *record;
}

// change runs on the loop thread with lock_ held, so it must not call backend methods that take
// lock_; an unknown label is ignored.
void HeadlessBackend::set_window_state(const std::string& label,
                                       std::function<void(WindowRecord&)> change) {
  run_on_loop([this, label, change] {
    std::lock_guard held(lock_);
    if (auto* record = find(label)) change(*record);
  });
}

void HeadlessBackend::unshowable_navigation(const std::string& label, const std::string& target) {
  run_on_loop([this, label, target] {
    BackendEvents* events;
    std::string page_url;
    {
      std::lock_guard held(lock_);
      events = events_;
      auto* record = find(label);
      if (record == nullptr) return;
      page_url = record->url;
    }
    // The engine here sees every page at its address's origin.
    std::optional<std::string> origin;
    // origin stays empty when the page URL does not parse; events_ is read under lock_ but called
    // outside it.
    if (auto parsed = url::parse(page_url)) origin = url::origin(*parsed).serialize();
    if (events != nullptr) events->on_unshowable_navigation(label, page_url, origin, target);
  });
}

void HeadlessBackend::reload(const std::string& label) {
  run_on_loop([this, label] {
    BackendEvents* events;
    {
      std::lock_guard held(lock_);
      events = events_;
      if (find(label) == nullptr) return;
    }
    if (events != nullptr) events->on_document_replaced(label);
  });
}

// When on_close_requested returns true the window stays; otherwise its record is erased before
// on_window_destroyed is sent. Nothing happens without the window or a listener.
void HeadlessBackend::request_close(const std::string& label) {
  run_on_loop([this, label] {
    BackendEvents* events;
    {
      std::lock_guard held(lock_);
      events = events_;
      if (find(label) == nullptr || events == nullptr) return;
    }
    if (events->on_close_requested(label)) return;
    {
      std::lock_guard held(lock_);
      windows_.erase(label);
    }
    events->on_window_destroyed(label);
  });
}

// Posted rather than sent through run_on_loop, so the caller does not wait for the listener.
void HeadlessBackend::request_exit(std::optional<int> code) {
  post([this, code] {
    if (events_ != nullptr) events_->on_exit_requested(code);
  });
}

std::optional<TrayRecord> HeadlessBackend::tray(const std::string& id) {
  std::lock_guard held(lock_);
  auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  return found->second;
}

void HeadlessBackend::click_menu_item(const std::string& item_id) {
  post([this, item_id] {
    if (events_ != nullptr) events_->on_menu_event(item_id);
  });
}

// std::function needs a copyable closure, so the move-only promise is held through a shared_ptr.
// The caller waits at most 10 s, then returns whether or not work has run.
void HeadlessBackend::run_on_loop(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post([work = std::move(work), done] {
    work();
    done->set_value();
  });
  finished.wait_for(std::chrono::seconds(10));
}

// The message is moved into the closure and handed to on_page_message on the loop thread.
void HeadlessBackend::page_message(PageMessage message) {
  post([this, message = std::move(message)]() mutable {
    if (events_ != nullptr) events_->on_page_message(std::move(message));
  });
}

}  // namespace shell::headless
