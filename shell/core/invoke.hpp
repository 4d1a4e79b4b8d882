// One page call: command, arguments, caller and a one-shot reply.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/core/access.hpp"
#include "shell/core/app_handle.hpp"
#include "shell/core/json.hpp"

namespace shell {

// What a page message may be. The depth is what the deepest legitimate call
// needs: a review request of 8192 compact bytes nests 4096 levels, inside the
// arguments, inside the message.
inline constexpr JsonLimits kPageMessageLimits{std::size_t{4} << 20, 4096 + 2};

using Reply = std::expected<nlohmann::json, std::string>;
using Responder = std::function<void(Reply)>;
using WindowUrl = std::expected<std::string, std::string>;

class Invoke {
 public:
  Invoke(AppHandle app, std::string command, nlohmann::json args, bool bytes_payload,
         std::string window_label, std::string webview_label, PageContext page,
         std::vector<std::uint64_t> scope_ids, Responder respond,
         std::optional<WindowUrl> window_url = std::nullopt);
  // Copies share the one reply; the arguments are copied without recursion.
  Invoke(const Invoke& other);
  Invoke& operator=(const Invoke& other);
  Invoke(Invoke&&) noexcept = default;
  Invoke& operator=(Invoke&&) noexcept = default;

  const AppHandle& app() const { return app_; }
  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  bool bytes_payload() const { return bytes_payload_; }
  const std::string& window_label() const { return window_label_; }
  const std::string& webview_label() const { return webview_label_; }
  const PageContext& page() const { return page_; }
  const std::vector<std::uint64_t>& scope_ids() const { return scope_ids_; }
  Window window() const;
  // The calling window's URL as the call arrived, read on the event loop;
  // asked of the window now when the call was made without it.
  WindowUrl window_url() const;

  // Exactly one reply reaches the page; later ones are ignored.
  void reply(Reply result);
  void resolve(nlohmann::json value) { reply(std::move(value)); }
  void reject(std::string sentence) { reply(std::unexpected(std::move(sentence))); }
  bool replied() const;

 private:
  AppHandle app_;
  std::string command_;
  nlohmann::json args_;
  bool bytes_payload_;
  std::string window_label_;
  std::string webview_label_;
  PageContext page_;
  std::vector<std::uint64_t> scope_ids_;
  std::optional<WindowUrl> window_url_;
  struct Once;
  std::shared_ptr<Once> once_;
};

}  // namespace shell
