/*
 * Opens addresses with xdg-open after checking them against the page's URL scopes, and waits for
 * the process off the main thread. Page text goes through open_url_target, which parses it,
 * serialises it and checks the scope. open_url_async then submits run_default_opener to the
 * blocking pool, and judge_opener_exit turns the process result into an Outcome. The navigation
 * and command paths share the same target check. init stores a weak core pointer, which
 * open_url_with_default locks.
 */
#include "shell/facilities/opener.hpp"

#include <cstdio>

#include "shell/core/access.hpp"
#include "shell/core/app_core.hpp"
#include "shell/core/args.hpp"
#include "shell/core/invoke.hpp"
#include "shell/scripts/page_scripts.hpp"
#include "url/url.hpp"

namespace shell {

// The target is passed as one argv element rather than a shell string, so blanks or quotes in it
// cannot split it.
std::vector<std::string> opener_argv(const std::string& target) { return {"xdg-open", target}; }

// Start failure, a non-zero code, a signal, and neither code nor signal each get their own
// message. For example, exit code 4 gives "xdg-open exited with status exit code: 4".
Outcome judge_opener_exit(const std::expected<ProcessExit, std::string>& exit) {
  if (!exit) return std::unexpected("failed to start xdg-open: " + exit.error());
  if (exit->code) {
    if (*exit->code == 0) return {};
    return std::unexpected("xdg-open exited with status exit code: " + std::to_string(*exit->code));
  }
  if (exit->signal) {
    return std::unexpected("xdg-open was ended by signal " + std::to_string(*exit->signal));
  }
  return std::unexpected(std::string("xdg-open ended without an exit code"));
}

std::expected<std::string, std::string> open_url_target(const AccessTable& table,
                                                        const std::vector<std::uint64_t>& scope_ids,
                                                        std::string_view text) {
  // The handler gets the normal form, so that what the scope saw is all it
  // can read: no blanks to split on, no line breaks to start a second line.
  auto parsed = url::parse(text);
  // Text that does not parse has no normal form, so the refusal quotes it raw.
  if (!parsed) return std::unexpected("Not allowed to open url " + std::string(text));
  // The scope check and the process both use this href, so the address opened is the one that was
  // allowed.
  std::string target = parsed->href();
  if (!url_scope_allows(table, scope_ids, "opener", target)) {
    return std::unexpected("Not allowed to open url " + target);
  }
  return target;
}

Outcome run_default_opener(const AppHandle& app, const std::string& target) {
  // Waiting here would stall the main thread's event loop, so this case returns an error instead.
  if (app.on_main_thread()) {
    return std::unexpected(std::string("xdg-open cannot be waited for on the main thread"));
  }
  return judge_opener_exit(app.run_process(opener_argv(target)));
}

// Only a weak pointer is kept. Before init, or after the app ends, open_url_with_default reports
// that the application has ended.
Outcome OpenerFacility::init(const AppHandle& app) {
  core_ = app.core();
  return {};
}

std::string OpenerFacility::page_script() const {
  // With link handling off, the page gets no script at all.
  if (!link_handling_) return {};
  return std::string(opener_link_script());
}

Outcome OpenerFacility::open_url_with_default(const std::string& url) const {
  auto core = core_.lock();
  if (!core) return std::unexpected(std::string("the application has ended"));
  return run_default_opener(AppHandle(core), url);
}

void OpenerFacility::open_url_async(const AppHandle& app, std::string url,
                                    std::function<void(Outcome)> done) const {
  std::weak_ptr<AppCore> weak = app.core();
  // The task owns `url` and `done` by move. It locks the weak pointer only when it runs, so a task
  // still queued after the app ends reports that instead of starting xdg-open.
  app.runtime().submit_blocking([weak, url = std::move(url), done = std::move(done)] {
    auto core = weak.lock();
    Outcome outcome = core ? run_default_opener(AppHandle(core), url)
                           : std::unexpected(std::string("the application has ended"));
    if (done) done(std::move(outcome));
  });
}

bool OpenerFacility::open_navigation(const AppHandle& app,
                                     const std::vector<std::uint64_t>& scope_ids,
                                     const std::string& url) {
  // Both the refused path and the started path return true, and their outcome is only logged.
  auto target = open_url_target(app.context().access.table, scope_ids, url);
  if (!target) {
    std::fprintf(stderr, "refused to open a navigation: %s\n", target.error().c_str());
    return true;
  }
  open_url_async(app, std::move(*target), [](Outcome opened) {
    if (!opened) std::fprintf(stderr, "failed to open a navigation: %s\n", opened.error().c_str());
  });
  return true;
}

bool OpenerFacility::handle_command(std::string_view command, Invoke& call) {
  // Any other command returns false and is left to another facility.
  if (command != "open_url") return false;  // open_path and the rest are not offered
  auto url = args::required_string(call, "url");
  if (!url) {
    call.reject(url.error());
    return true;
  }
  auto target = open_url_target(call.app().context().access.table, call.scope_ids(), *url);
  if (!target) {
    call.reject(target.error());
    return true;
  }
  // The reply waits for xdg-open; the event loop does not.
  open_url_async(call.app(), std::move(*target), [call](Outcome opened) mutable {
    if (opened) {
      call.resolve(nullptr);
    } else {
      call.reject(opened.error());
    }
  });
  return true;
}

}  // namespace shell
