/*
 * Fetches one HTTPS URL with libcurl, either into memory or into a file descriptor. Both entry
 * points fill a Transfer and hand it to perform, which sets up the handle, runs it and turns
 * curl's result into one plain sentence. Curl feeds each chunk to on_data through that same
 * Transfer, which enforces the size cap, stores the bytes and reports progress. Flags that on_data
 * sets tell perform why curl stopped, because curl reports each of those stops only as a write
 * failure.
 */
#include "shell/facilities/updater_transport.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <curl/curl.h>

namespace shell {
namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;
constexpr long MAX_REDIRECTS = 5;

// Lets unique_ptr release the easy handle on every return path of perform, the early ones
// included.
struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// State shared between perform and on_data through CURLOPT_WRITEDATA. body and fd choose where the
// bytes go, and body wins when it is set; the three flags record why on_data stopped the transfer.
struct Transfer {
  CURL* handle = nullptr;
  const HttpsGetOptions* options = nullptr;
  std::vector<std::uint8_t>* body = nullptr;  // or
  int fd = -1;
  std::size_t received = 0;
  bool too_large = false;
  bool callback_failed = false;
  int write_error = 0;
};

// Writes the whole buffer, looping because write may take only part of it and retrying when a
// signal interrupts it. Any other failure leaves errno set for the caller to read.
bool write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    length -= static_cast<std::size_t>(written);
  }
  return true;
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Compared as a remaining allowance rather than as received + length, so the sum cannot
  // overflow; received never passes max_bytes, so the subtraction never wraps. With max_bytes 100,
  // 90 received and a 20-byte chunk, 20 > 10 and the transfer is refused.
  if (length > transfer.options->max_bytes - transfer.received) {
    transfer.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (transfer.body != nullptr) {
    transfer.body->insert(transfer.body->end(), data, data + length);
  } else if (!write_all(transfer.fd, data, length)) {
    transfer.write_error = errno;
    return 0;
  }
  transfer.received += length;
  if (transfer.options->on_chunk) {
    curl_off_t announced = -1;
    // Curl reports -1 when no length was announced, and that is passed on as nullopt.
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

// Whole seconds read as seconds: 30000 gives "30 seconds" and 1000 gives "1 second", while 1500
// stays "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) {
    const auto seconds = duration.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(duration.count()) + " ms";
}

std::expected<void, std::string> perform(const std::string& url, const HttpsGetOptions& options,
                                         Transfer& transfer) {
  // curl_global_init must run before any handle is made, and call_once keeps concurrent first
  // calls from racing on it.
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("cannot start an HTTPS transfer"));
  CURL* curl = handle.get();
  transfer.handle = curl;
  transfer.options = &options;
  char error_text[CURL_ERROR_SIZE] = {};

  // The system store plus the extra authority: one PEM bundle in memory.
  std::string ca_bundle;
  // A blob replaces curl's default store, so the system bundle is read and put first. If it cannot
  // be read, only the extra authority is trusted.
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
    // Curl reads ca_bundle in place without copying it; ca_bundle lives until perform returns,
    // which is after the transfer has ended.
    curl_blob blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  }
  // Curl then raises no signals for its timeouts or name lookups, which matters when other threads
  // are running.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  // A server that keeps sending just enough never trips the low-speed
  // limit; the deadline ends it anyway.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.deadline.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES_PER_SECOND);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(options.low_speed_window.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);

  // Started before curl starts its own clock, so never behind it.
  const auto started = std::chrono::steady_clock::now();
  const CURLcode code = curl_easy_perform(curl);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (code != CURLE_OK) {
    // These are checked before curl's code, because a stop from on_data reaches here as a plain
    // write error. Curl's own size limit, set from the same max_bytes, can also refuse an
    // announced length before any data arrives.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected("the response is larger than " + std::to_string(options.max_bytes) +
                             " bytes");
    }
    if (transfer.callback_failed) return std::unexpected(std::string("a progress callback failed"));
    if (transfer.write_error != 0) {
      return std::unexpected(
          "cannot write the download: " + std::system_category().message(transfer.write_error) +
          " (os error " + std::to_string(transfer.write_error) + ")");
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // curl gives one code for all its time limits; the clock tells them apart.
      const auto received = std::to_string(transfer.received) + " bytes received";
      // A timeout once the whole deadline has passed is the deadline; an earlier one carrying
      // curl's low-speed text is a stall. Any other timeout falls through to curl's own text.
      if (elapsed >= options.deadline) {
        return std::unexpected("the transfer did not finish within " +
                               duration_text(options.deadline) + " (" + received + ")");
      }
      if (std::string_view(error_text).starts_with("Operation too slow")) {
        return std::unexpected("the transfer stalled: less than " +
                               std::to_string(LOW_SPEED_BYTES_PER_SECOND) + " bytes a second for " +
                               duration_text(options.low_speed_window) + " (" + received + ")");
      }
    }
    // Uses curl's detailed message when it wrote one, and otherwise the generic text for the code.
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return std::unexpected(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // Any answer outside 2xx is an error, even though its body has already been received or written.
  if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const HttpsGetOptions& options) {
  std::vector<std::uint8_t> body;
  Transfer transfer;
  transfer.body = &body;
  // body is filled through on_data and is returned only when perform succeeded.
  if (auto done = perform(url, options, transfer); !done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> https_download(const std::string& url,
                                                const HttpsGetOptions& options, int fd) {
  Transfer transfer;
  // With body left null, on_data writes every chunk to fd; the descriptor stays the caller's.
  transfer.fd = fd;
  return perform(url, options, transfer);
}

}  // namespace shell
