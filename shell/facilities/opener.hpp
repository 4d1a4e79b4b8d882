// The opener facility: addresses opened with the desktop's default handler
// (`xdg-open`), the page's open_url within its URL scopes, and the
// link-click script that sends new-window links there.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/access.hpp"
#include "shell/core/facility.hpp"
#include "shell/core/types.hpp"

namespace shell {

class AppCore;

// {"xdg-open", target}: one process per request, the target its only argument.
std::vector<std::string> opener_argv(const std::string& target);
// Success only for exit code 0.
Outcome judge_opener_exit(const std::expected<ProcessExit, std::string>& exit);

// What open_url opens for the page's `text`: its serialisation, when the text
// parses and the serialisation is within the scopes, else the refusal
// "Not allowed to open url {}".
std::expected<std::string, std::string> open_url_target(const AccessTable& table,
                                                        const std::vector<std::uint64_t>& scope_ids,
                                                        std::string_view text);

// Runs `xdg-open target` on the calling thread and waits for it.
Outcome run_default_opener(const AppHandle& app, const std::string& target);

class OpenerFacility : public Facility {
 public:
  explicit OpenerFacility(bool link_handling) : link_handling_(link_handling) {}

  std::string_view name() const override { return "opener"; }
  Outcome init(const AppHandle& app) override;
  bool handle_command(std::string_view command, Invoke& call) override;
  std::string page_script() const override;
  bool open_navigation(const AppHandle& app, const std::vector<std::uint64_t>& scope_ids,
                       const std::string& url) override;

  // Blocks until xdg-open has ended. Never call it on the main thread (the
  // process start-and-wait is refused there); use open_url_async instead.
  Outcome open_url_with_default(const std::string& url) const;
  // Runs the opener on the blocking pool; `done` is called there.
  void open_url_async(const AppHandle& app, std::string url,
                      std::function<void(Outcome)> done) const;

 private:
  bool link_handling_;
  std::weak_ptr<AppCore> core_;
};

}  // namespace shell
