// HTTPS downloads for the updater (libcurl): HTTPS only, certificates
// verified, bounded in size and time. Each transfer runs in a short-lived
// helper process, this program's own executable started again, so libcurl
// and its TLS stack never stay mapped here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct HttpsGetOptions {
  // Refused when the body grows past this.
  std::size_t max_bytes = 0;
  // The whole transfer, connection included, ends by then.
  std::chrono::milliseconds deadline{60'000};
  // Given up when slower than LOW_SPEED_BYTES_PER_SECOND for this long.
  std::chrono::seconds low_speed_window{60};
  // Trusted in addition to the system store (tests).
  std::optional<std::filesystem::path> extra_ca_file;
  // Each received chunk, with the announced length when there is one.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
};

inline constexpr long LOW_SPEED_BYTES_PER_SECOND = 100;

// The body of a 2xx answer. The error is curl's own text, "HTTP status 404",
// the size refusal, or the deadline's or the low-speed limit's sentence.
std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const HttpsGetOptions& options);

// The same, writing the body to `fd` as it arrives instead of keeping it.
std::expected<void, std::string> https_download(const std::string& url,
                                                const HttpsGetOptions& options, int fd);

// The helper is /proc/self/exe, so every program that makes these transfers
// starts its main() with
//   if (shell::is_https_helper(argc, argv)) return shell::https_helper_main(argc, argv);
// before anything else runs; one that does not would run itself again in
// full and fail the transfer with "the HTTPS helper ended without an answer".
// True only for a process that the transport started (its arguments, its
// parent and the reply pipe it was given), never for a launch by anyone else.
bool is_https_helper(int argc, char** argv);
int https_helper_main(int argc, char** argv);

}  // namespace shell
