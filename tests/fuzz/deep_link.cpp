// Any text as a deep-link event's payload and as one link (sign-in
// callbacks and notification URLs with their task paths), handled by the
// whole program on the headless backend with a sign-in pending.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "src/lib/auth_state.hpp"
#include "src/lib/deep_links.hpp"
#include "tests/fixtures/program_app.hpp"
#include "url/url.hpp"

namespace {

shell::headless::TestApp& program() {
  static auto* running = new korvo::testing::RunningProgram();
  running->ensure_started();
  return *running->app;
}

void set_pending_sign_in(const shell::AppHandle& app) {
  auto* state = app.try_state<korvo::AuthState>();
  if (state == nullptr) std::abort();
  std::lock_guard held(state->lock);
  state->pending_verifier = std::string(64, 'a');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& app = program();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  set_pending_sign_in(app.handle());
  korvo::on_deep_link_event(app.handle(), text);
  set_pending_sign_in(app.handle());
  if (auto link = url::parse(text)) korvo::handle_deep_link(app.handle(), *link);
  // Work posted to the loop has run once this has.
  app.on_loop([] {});
  return 0;
}
