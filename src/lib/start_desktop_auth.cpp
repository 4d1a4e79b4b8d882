#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "shell/facilities/opener.hpp"
#include "src/lib/commands.hpp"
#include "src/lib/shared.hpp"
#include "url/url.hpp"

namespace korvo {

namespace {

constexpr std::size_t VERIFIER_BYTES = 32;
constexpr std::string_view AUTH_CHANNEL = "staging";

// A verifier from anything weaker than the system's random source would let
// a guessed sign-in link take over the session, so there is no fallback.
std::string make_verifier() {
  auto bytes = random_bytes(VERIFIER_BYTES);
  if (!bytes) {
    std::fprintf(stderr, "the system's random source failed: %s\n", bytes.error().c_str());
    std::abort();
  }
  return hex_encode(*bytes);
}

}  // namespace

void start_desktop_auth(shell::Invoke call, AuthState& state) {
  std::string verifier = make_verifier();
  std::string callback = "/desktop-auth?c=" + verifier + "&channel=" + std::string(AUTH_CHANNEL);
  auto login = url::parse(desktop_base_url() + "/login");
  if (!login) {
    call.reject(login.error());
    return;
  }
  url::append_query_pairs(*login, {{"callbackUrl", callback}});
  {
    std::lock_guard lock(state.lock);
    state.pending_verifier = std::move(verifier);
  }

  const auto* opener = call.app().facility<shell::OpenerFacility>();
  if (opener == nullptr) {
    call.reject("the opener facility is not registered");
    return;
  }
  // The default handler may take its time to start; the event loop goes on.
  opener->open_url_async(call.app(), login->href(), [call](shell::Outcome opened) mutable {
    if (opened) {
      call.resolve(nullptr);
    } else {
      call.reject(opened.error());
    }
  });
}

}  // namespace korvo
