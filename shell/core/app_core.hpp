// The application's shared core behind every AppHandle. Internal to the
// shell: backends and test harnesses include it, program code does not.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "shell/core/app.hpp"
#include "shell/core/backend.hpp"
#include "shell/core/runtime.hpp"

namespace shell {

class AppCore : public BackendEvents, public std::enable_shared_from_this<AppCore> {
 public:
  AppCore();
  ~AppCore() override;

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // BackendEvents, on the main thread.
  void on_loop_ready() override;
  void on_page_message(PageMessage message) override;
  bool on_close_requested(const std::string& label) override;
  void on_window_destroyed(const std::string& label) override;
  void on_document_replaced(const std::string& label) override;
  void on_unshowable_navigation(const std::string& label, const std::string& page_url,
                                const std::optional<std::string>& page_origin,
                                const std::string& target) override;
  std::expected<std::string, std::string> on_download(const DownloadRequest& request) override;
  void on_exit_requested(std::optional<int> code) override;
  void on_menu_event(const std::string& item_id) override;

  bool on_main_thread() const;
  // Posts to the main thread; false when no loop can take it.
  bool post(std::function<void()> work);
  // Runs `work` on the main thread and waits for its result (bounded).
  template <class R>
  std::expected<R, std::string> call_on_main(std::function<std::expected<R, std::string>()> work);

  Outcome create_window(const WindowParams& params);
  const std::string& invoke_key() const { return invoke_key_; }
  Backend* backend() { return backend_.get(); }

  // Ends tasks and threads; breaks the handle cycles of a finished app.
  void shutdown();

  // Assembly, filled by the builder.
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;
  std::vector<std::unique_ptr<Facility>> facilities;
  InvokeHandler invoke_handler;
  SetupHook setup_hook;
  std::vector<std::string> launch_args;
  std::optional<int> end_during_build;
  std::unique_ptr<AppContext> context;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<Runtime> runtime;

  // Run state.
  RunEventHandler run_handler;
  std::optional<std::string> setup_error;
  int exit_code = 0;
  std::atomic<bool> loop_running{false};
  std::thread::id main_thread;

  // Event bus.
  std::mutex listeners_lock;
  std::uint64_t next_listener = 1;
  std::map<std::uint64_t, std::pair<std::string, AppHandle::Listener>> listeners;

  // Message boxes waited for off the main thread; the loop's end releases them.
  std::mutex dialogs_lock;
  std::condition_variable dialogs_changed;
  bool loop_ended = false;

  // Tray menu handlers by tray id.
  std::mutex tray_lock;
  std::map<std::string, std::function<void(const std::string&)>> menu_handlers;

 private:
  void deliver(RunEvent& event);
  void route(Invoke& call);
  std::string invoke_key_;
};

template <class R>
std::expected<R, std::string> AppCore::call_on_main(
    std::function<std::expected<R, std::string>()> work) {
  if (on_main_thread()) return work();
  struct Slot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<std::expected<R, std::string>> value;
  };
  auto slot = std::make_shared<Slot>();
  if (!post([slot, work = std::move(work)] {
        auto result = work();
        std::lock_guard held(slot->lock);
        slot->value = std::move(result);
        slot->ready.notify_all();
      })) {
    return std::unexpected("the event loop is not running");
  }
  std::unique_lock held(slot->lock);
  if (!slot->ready.wait_for(held, std::chrono::seconds(10),
                            [&] { return slot->value.has_value(); })) {
    return std::unexpected("the event loop did not answer");
  }
  return std::move(*slot->value);
}

}  // namespace shell
