// HTTPS downloads for the updater (libcurl): HTTPS only, certificates
// verified, bounded in size and never left hanging.
#pragma once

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
  // Trusted in addition to the system store (tests).
  std::optional<std::filesystem::path> extra_ca_file;
  // Each received chunk, with the announced length when there is one.
  std::function<void(std::size_t, std::optional<std::uint64_t>)> on_chunk;
};

// The body of a 2xx answer. The error is curl's own text, "HTTP status 404"
// or the size refusal.
std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const HttpsGetOptions& options);

}  // namespace shell
