#include "src/lib/update_loop.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "shell/core/task.hpp"
#include "shell/facilities/updater/updater.hpp"
#include "src/lib/shared.hpp"

namespace korvo {
namespace {

// Measured from the end of a pass.
constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};

// One write per line, so lines of other threads never cut into it.
void write_stderr_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

using CheckResult = std::expected<std::optional<shell::Update>, std::string>;

// True when an update was installed.
shell::Task<bool> run_update_pass(const shell::AppHandle& app) {
  auto* facility = app.facility<shell::UpdaterFacility>();
  if (facility == nullptr) {
    write_stderr_line("updater: unavailable: the updater facility is not registered");
    co_return false;
  }
  auto made = facility->make_updater(app);
  if (!made) {
    write_stderr_line("updater: unavailable: " + made.error());
    co_return false;
  }
  // Shared with the blocking bodies, which may outlive this frame when the
  // process ends under them.
  auto updater = std::make_shared<const shell::Updater>(std::move(*made));

  // The bodies are named: GCC 12 destroys a capturing lambda twice when it is
  // passed as a temporary to a coroutine inside co_await.
  auto check = [updater] { return updater->check(); };
  std::expected<CheckResult, std::string> ran =
      co_await shell::blocking(app, "update check", check);
  CheckResult checked = ran ? std::move(*ran) : std::unexpected(ran.error());
  if (!checked) {
    write_stderr_line("updater: check failed: " + checked.error());
    co_return false;
  }
  if (!checked->has_value()) co_return false;

  auto update = std::make_shared<const shell::Update>(std::move(**checked));
  const std::string version = update->version;
  auto install = [updater, update] {
    return updater->download_and_install(
        *update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
  };
  std::expected<std::expected<void, std::string>, std::string> installed =
      co_await shell::blocking(app, "update install", install);
  const std::expected<void, std::string> outcome =
      installed ? *installed : std::unexpected(installed.error());
  if (!outcome) {
    write_stderr_line("updater: failed to install " + version + ": " + outcome.error());
    co_return false;
  }

  const std::string product(PRODUCT_NAME);
  (void)app.show_notification({
      .app_id = app.context().settings.bundle_identifier,
      .title = product + " updated",
      .body =
          "Version " + version + " has been installed. Quit and reopen " + product + " to use it.",
  });
  co_return true;
}

shell::Task<void> run_update_loop(shell::AppHandle app) {
  while (true) {
    const bool installed = co_await run_update_pass(app);
    if (installed) co_return;
    co_await shell::sleep_for(app, UPDATE_CHECK_INTERVAL);
  }
}

}  // namespace

void spawn_update_loop(const shell::AppHandle& app) { shell::spawn(app, run_update_loop(app)); }

}  // namespace korvo
