#include "shell/facilities/updater_transport.hpp"

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <curl/curl.h>

namespace shell {
namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;
// A transfer slower than this for the whole window is given up, so a stalled
// server cannot hold a pass for ever.
constexpr long LOW_SPEED_BYTES_PER_SECOND = 100;
constexpr long LOW_SPEED_WINDOW_SECONDS = 60;
constexpr long MAX_REDIRECTS = 5;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

struct Transfer {
  CURL* handle = nullptr;
  const HttpsGetOptions* options = nullptr;
  std::vector<std::uint8_t> body;
  bool too_large = false;
  bool callback_failed = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (transfer.body.size() + length > transfer.options->max_bytes) {
    transfer.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  transfer.body.insert(transfer.body.end(), data, data + length);
  if (transfer.options->on_chunk) {
    curl_off_t announced = -1;
    curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    try {
      transfer.options->on_chunk(
          length, announced >= 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
    } catch (...) {
      // An exception must not cross libcurl's C frames.
      transfer.callback_failed = true;
      return 0;
    }
  }
  return length;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const HttpsGetOptions& options) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("cannot start an HTTPS transfer"));
  CURL* curl = handle.get();

  Transfer transfer;
  transfer.handle = curl;
  transfer.options = &options;
  char error_text[CURL_ERROR_SIZE] = {};

  // The system store plus the extra authority: one PEM bundle in memory.
  std::string ca_bundle;
  if (options.extra_ca_file) {
    auto extra = read_file(*options.extra_ca_file);
    if (!extra) return std::unexpected(extra.error());
    char* system_bundle = nullptr;
    curl_easy_getinfo(curl, CURLINFO_CAINFO, &system_bundle);
    if (system_bundle != nullptr) {
      if (auto system = read_file(system_bundle)) ca_bundle = *system + "\n";
    }
    ca_bundle += *extra;
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_bundle.empty()) {
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_SECOND);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, LOW_SPEED_WINDOW_SECONDS);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  const std::string too_large =
      "the response is larger than " + std::to_string(options.max_bytes) + " bytes";
  if (code != CURLE_OK) {
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(too_large);
    if (transfer.callback_failed) return std::unexpected(std::string("a progress callback failed"));
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return std::unexpected(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
  return std::move(transfer.body);
}

}  // namespace shell
