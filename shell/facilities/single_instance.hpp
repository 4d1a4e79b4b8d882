// The single-instance facility: one running instance per bundle identifier.
// A later launch hands its arguments and working directory to the running
// one over a Unix socket and ends with code 0.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/core/facility.hpp"

namespace shell {

namespace single_instance {

// Larger hand-overs are refused by both ends.
inline constexpr std::size_t MAX_MESSAGE = 64 * 1024;

struct HandOver {
  std::vector<std::string> args;  // the program path first
  std::string cwd;
  friend bool operator==(const HandOver&, const HandOver&) = default;
};

// {"args": [...], "cwd": "..."}; text that is not valid UTF-8 is replaced.
std::string encode(const HandOver& message);
std::optional<HandOver> decode(std::string_view text);

// `$XDG_RUNTIME_DIR/<id>.sock`, else `<id>.sock` in a private directory
// `/tmp/<id>-<uid>` (created with mode 0700, refused when it is not ours).
std::expected<std::filesystem::path, std::string> socket_path(std::string_view bundle_identifier);

}  // namespace single_instance

class SingleInstanceFacility : public Facility {
 public:
  using Callback =
      std::function<void(const AppHandle&, std::vector<std::string> args, std::string cwd)>;

  explicit SingleInstanceFacility(Callback on_second);
  ~SingleInstanceFacility() override;

  std::string_view name() const override { return "single-instance"; }
  // Hands over and ends the build when an instance answers; otherwise
  // listens (unless the socket belongs to a live instance we cannot reach).
  Outcome init(const AppHandle& app) override;
  void on_run_event(const AppHandle& app, RunEvent& event) override;

  // The socket this instance serves; empty when it serves none.
  std::filesystem::path listening_path() const;

  struct Server;

 private:
  void stop();
  Callback on_second_;
  std::shared_ptr<Server> server_;
};

}  // namespace shell
