// The HTTPS helper: the libcurl side of the updater's transfers, run in a
// process of its own so that libcurl and its TLS stack never map into the
// process that started it.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <memory>
#include <system_error>

#include <curl/curl.h>

#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/updater/updater_transport.hpp"
#include "shell/facilities/updater/updater_transport_protocol.hpp"

namespace shell {
namespace {

constexpr long CONNECT_TIMEOUT_SECONDS = 30;
constexpr long MAX_REDIRECTS = 5;
// A system store is a few hundred KiB.
constexpr std::size_t MAX_CA_BUNDLE_BYTES = 16 * 1024 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

namespace protocol = transport_protocol;

struct Transfer {
  CURL* handle = nullptr;
  const HttpsGetOptions* options = nullptr;
  bool to_file = false;  // the body goes to DESTINATION_FD, not the pipe
  std::size_t received = 0;
  bool too_large = false;
  bool reply_failed = false;
  int write_error = 0;
};

bool send_record(protocol::Record type, std::string_view payload) {
  std::string record = protocol::header(type, static_cast<std::uint32_t>(payload.size()));
  record += payload;
  return write_all(protocol::REPLY_FD, record.data(), record.size());
}

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  if (length > transfer.options->max_bytes - transfer.received) {
    transfer.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  if (transfer.to_file && !write_all(protocol::DESTINATION_FD, data, length)) {
    transfer.write_error = errno;
    return 0;
  }
  transfer.received += length;
  curl_off_t announced = -1;
  curl_easy_getinfo(transfer.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  const auto total = announced >= 0 ? std::optional<std::uint64_t>(announced) : std::nullopt;
  for (std::size_t done = 0; done < length;) {
    const std::size_t part = std::min(length - done, protocol::MAX_CHUNK_BYTES);
    const std::string head = protocol::chunk_head(part, total, !transfer.to_file);
    if (!write_all(protocol::REPLY_FD, head.data(), head.size()) ||
        (!transfer.to_file && !write_all(protocol::REPLY_FD, data + done, part))) {
      transfer.reply_failed = true;  // nobody is listening any more
      return 0;
    }
    done += part;
  }
  return length;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, MAX_CA_BUNDLE_BYTES);
  if (!text) return std::unexpected("cannot read " + path.string() + ": " + text.error());
  return text;
}

std::expected<void, std::string> perform(const std::string& url, const HttpsGetOptions& options,
                                         Transfer& transfer) {
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;

  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(std::string("cannot start an HTTPS transfer"));
  CURL* curl = handle.get();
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
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected("the response is larger than " + std::to_string(options.max_bytes) +
                             " bytes");
    }
    if (transfer.reply_failed) return std::unexpected(std::string("the reply pipe broke"));
    if (transfer.write_error != 0) {
      return std::unexpected("cannot write the download: " + os_error(transfer.write_error));
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // curl gives one code for all its time limits; the clock tells them apart.
      if (elapsed >= options.deadline) {
        return std::unexpected(protocol::deadline_sentence(options.deadline, transfer.received));
      }
      if (std::string_view(error_text).starts_with("Operation too slow")) {
        return std::unexpected("the transfer stalled: less than " +
                               std::to_string(LOW_SPEED_BYTES_PER_SECOND) + " bytes a second for " +
                               protocol::duration_text(options.low_speed_window) + " (" +
                               std::to_string(transfer.received) + " bytes received)");
      }
    }
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return std::unexpected(text);
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return std::unexpected("HTTP status " + std::to_string(status));
  return {};
}

// The request, as the parent put it into the arguments.
struct Request {
  pid_t parent = 0;
  bool download = false;
  HttpsGetOptions options;
  std::string url;
};

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<Request> parse_request(int argc, char** argv) {
  if (argc != 9) return std::nullopt;
  Request request;
  const std::string_view mode = argv[3];
  long long deadline_ms = 0;
  long long low_speed_seconds = 0;
  if (!parse_number(argv[2], request.parent) || request.parent <= 1 ||
      (mode != "get" && mode != "download") || !parse_number(argv[4], request.options.max_bytes) ||
      !parse_number(argv[5], deadline_ms) || deadline_ms < 0 ||
      !parse_number(argv[6], low_speed_seconds) || low_speed_seconds < 0) {
    return std::nullopt;
  }
  request.download = mode == "download";
  request.options.deadline = std::chrono::milliseconds(deadline_ms);
  request.options.low_speed_window = std::chrono::seconds(low_speed_seconds);
  request.url = argv[7];
  if (argv[8][0] != '\0') request.options.extra_ca_file = std::filesystem::path(argv[8]);
  return request;
}

}  // namespace

bool is_https_helper(int argc, char** argv) {
  if (argc != 9 || std::strcmp(argv[1], protocol::HELPER_ARGUMENT) != 0) return false;
  // Only the updater starts the helper: it names itself as the parent and
  // hands over the write end of its reply pipe. Any other argument list,
  // this one included, is an ordinary launch of the program.
  pid_t parent = 0;
  if (!parse_number(argv[2], parent) || parent != ::getppid()) return false;
  struct stat info {};
  if (::fstat(protocol::REPLY_FD, &info) != 0 || !S_ISFIFO(info.st_mode)) return false;
  const int flags = ::fcntl(protocol::REPLY_FD, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) == O_WRONLY;
}

int https_helper_main(int argc, char** argv) {
  // Dies with the thread that started it; the check closes the race with a
  // parent that ended before the request took hold.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const auto request = parse_request(argc, argv);
  if (!request) {
    static constexpr char usage[] = "the first argument is reserved for the program's own use\n";
    (void)!::write(STDERR_FILENO, usage, sizeof usage - 1);
    return 2;
  }
  if (::getppid() != request->parent) return 1;

  Transfer transfer;
  transfer.to_file = request->download;
  const auto done = perform(request->url, request->options, transfer);
  if (transfer.reply_failed) return 1;
  std::string_view text;
  if (!done) text = std::string_view(done.error()).substr(0, protocol::MAX_TEXT_BYTES);
  // An empty sentence would read as no answer at all.
  if (!done && text.empty()) text = "the transfer failed";
  const bool sent =
      done ? send_record(protocol::Record::done, {}) : send_record(protocol::Record::failed, text);
  return sent ? 0 : 1;
}

}  // namespace shell
