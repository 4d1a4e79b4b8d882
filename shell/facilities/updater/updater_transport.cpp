// The transfers run in the HTTPS helper (updater_transport_helper.cpp), this
// program started again: libcurl and its TLS stack map into that short-lived
// process only, and all their memory goes back when the transfer ends.
#include "shell/facilities/updater/updater_transport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/updater/updater_transport_protocol.hpp"

// The parent's environment is handed unchanged to the helper by posix_spawn.
extern char** environ;

namespace shell {
namespace {

namespace protocol = transport_protocol;
using Clock = std::chrono::steady_clock;

// Past the deadline the helper's libcurl keeps: its start and its last words.
constexpr std::chrono::milliseconds GRACE{2000};
// This is the size of each read from the reply pipe; a record may straddle reads, and Reader
// reassembles it.
constexpr std::size_t READ_BYTES = 64 * 1024;

std::string broke(const std::string& what) {
  return "the HTTPS helper broke the protocol: " + what;
}

// The helper while it runs; killed and reaped unless it ended by itself.
class Helper {
 public:
  Helper() = default;
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    // There is nothing to do when the spawn never happened or reap has already collected the
    // child.
    if (pid_ <= 0 || reaped_) return;
    // Through the pidfd, which cannot reach another process should someone
    // else have reaped this one; the bare pid only right after the spawn.
    if (exited_.get() >= 0) {
      ::syscall(SYS_pidfd_send_signal, exited_.get(), SIGKILL, nullptr, 0);
    } else {
      ::kill(pid_, SIGKILL);
    }
    // Blocks until the killed helper is reaped, retrying on EINTR, so no zombie outlives the
    // transfer.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0 && errno == EINTR) {
    }
  }

  // Makes the reply pipe and keeps its read end. It prepares the descriptors the child will find
  // at REPLY_FD and, for a download, at DESTINATION_FD.
  std::expected<void, std::string> start(const std::string& url, const HttpsGetOptions& options,
                                         int destination) {
    auto failed = [](int error) {
      return std::unexpected("cannot start the HTTPS helper: " + os_error(error));
    };
    int ends[2];
    // Both ends are close-on-exec. The child receives its copies only through the dup2 actions,
    // because dup2 clears that flag on the target.
    if (::pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
    reply_.reset(ends[0]);
    Fd write_end(ends[1]);
    // Above the numbers the child's table is made of, so that no dup2 there
    // overwrites the source of another.
    constexpr int FIRST_FREE = protocol::DESTINATION_FD + 1;
    Fd child_reply(::fcntl(write_end.get(), F_DUPFD_CLOEXEC, FIRST_FREE));
    if (child_reply.get() < 0) return failed(errno);
    Fd child_destination;
    if (destination >= 0) {
      child_destination.reset(::fcntl(destination, F_DUPFD_CLOEXEC, FIRST_FREE));
      if (child_destination.get() < 0) return failed(errno);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only stdin and stdout are replaced, both with /dev/null.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, child_reply.get(), protocol::REPLY_FD);
    if (destination >= 0) {
      posix_spawn_file_actions_adddup2(&actions, child_destination.get(), protocol::DESTINATION_FD);
    }
    // In the child, every descriptor numbered above the last protocol one in use is closed,
    // whatever this process had open.
    posix_spawn_file_actions_addclosefrom_np(
        &actions, destination >= 0 ? protocol::DESTINATION_FD + 1 : protocol::REPLY_FD + 1);
    // Whatever this thread blocks or ignores is not the helper's business.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The helper receives the parent's pid and the limits as decimal text. Whether a destination
    // was given selects "download" or "get", and an absent CA file is passed as an empty argument.
    const std::string parent = std::to_string(::getpid());
    const std::string max_bytes = std::to_string(options.max_bytes);
    const std::string deadline = std::to_string(options.deadline.count());
    const std::string low_speed = std::to_string(options.low_speed_window.count());
    const std::string ca = options.extra_ca_file ? options.extra_ca_file->string() : "";
    const char* argv[] = {program_invocation_name,
                          protocol::HELPER_ARGUMENT,
                          parent.c_str(),
                          destination >= 0 ? "download" : "get",
                          max_bytes.c_str(),
                          deadline.c_str(),
                          low_speed.c_str(),
                          url.c_str(),
                          ca.c_str(),
                          nullptr};
    pid_t pid = -1;
    // /proc/self/exe runs this very binary even if its path has changed; argv[0] stays the
    // invocation name.
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, &attributes,
                                      const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error number instead of setting errno.
    if (spawned != 0) return failed(spawned);
    pid_ = pid;
    // The pidfd lets the poll loop wait for the exit and lets the destructor send its signal. If
    // the pidfd cannot be made, start fails with pid_ set, and the destructor falls back to kill
    // by pid.
    exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (exited_.get() < 0) return failed(errno);
    return {};
  }

  int reply() const { return reply_.get(); }
  int exited() const { return exited_.get(); }
  void close_reply() { reply_.reset(); }

  // Reaps the helper once its pidfd says it ended.
  std::expected<siginfo_t, std::string> reap() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) < 0) {
      if (errno == EINTR) continue;
      // Reaped by someone else (SIGCHLD ignored): its pid is no longer ours to signal.
      reaped_ = true;
      return std::unexpected("cannot reap the HTTPS helper: " + os_error(errno));
    }
    reaped_ = true;
    exited_.reset();
    return info;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  Fd reply_;
  Fd exited_;
};

// Takes the helper's records apart as they come.
class Reader {
 public:
  // body is null for a download. Chunks then carry only counts, and no bytes are kept here.
  Reader(const HttpsGetOptions& options, std::vector<std::uint8_t>* body)
      : options_(options), body_(body) {}

  std::expected<void, std::string> feed(std::string_view bytes) {
    // Bytes are buffered until whole records are present. Consumed records are erased from the
    // front, and a partial record waits for the next feed.
    pending_.append(bytes);
    std::size_t at = 0;
    auto result = take(at);
    pending_.erase(0, at);
    return result;
  }

  // The pipe reached its end.
  std::expected<void, std::string> finish() const {
    if (!pending_.empty()) return std::unexpected(broke("its last record is cut short"));
    return {};
  }

  std::uint64_t received() const { return received_; }
  const std::optional<std::expected<void, std::string>>& answer() const { return answer_; }

 private:
  std::expected<void, std::string> take(std::size_t& at) {
    using protocol::Record;
    // A record has a type byte at offset 0 and a 4-byte little-endian length at offset 1, followed
    // by its payload.
    while (pending_.size() - at >= protocol::HEADER_BYTES) {
      const std::string_view record = std::string_view(pending_).substr(at);
      const auto type = static_cast<Record>(record[0]);
      const std::uint64_t length = protocol::read_le(record.substr(1, 4));
      // Anything after done or failed breaks the protocol, even a lone complete header.
      if (answer_) return std::unexpected(broke("it wrote past its answer"));
      std::uint64_t shortest = 0;
      std::uint64_t longest = 0;
      // These are the length bounds per type. A chunk holds its fields plus at most
      // MAX_CHUNK_BYTES of data, or no data for a download. done is empty, and failed carries 1 to
      // MAX_TEXT_BYTES of text.
      switch (type) {
        case Record::chunk:
          shortest = protocol::CHUNK_FIELDS_BYTES;
          longest = shortest + (body_ != nullptr ? protocol::MAX_CHUNK_BYTES : 0);
          break;
        case Record::done:
          break;
        case Record::failed:
          shortest = 1;
          longest = protocol::MAX_TEXT_BYTES;
          break;
        default:
          return std::unexpected(broke("a record of unknown type " +
                                       std::to_string(static_cast<unsigned>(record[0] & 0xff))));
      }
      // Bounds are checked on the header alone, before the payload arrives, so an oversized length
      // is refused without being buffered.
      if (length < shortest || length > longest) {
        return std::unexpected(broke("a record of type " + std::to_string(unsigned(type)) +
                                     " with " + std::to_string(length) + " bytes"));
      }
      if (record.size() < protocol::HEADER_BYTES + length) return {};  // wait for the rest
      const std::string_view payload = record.substr(protocol::HEADER_BYTES, length);
      at += protocol::HEADER_BYTES + length;
      if (type == Record::done) {
        answer_.emplace();
      } else if (type == Record::failed) {
        answer_.emplace(std::unexpected(std::string(payload)));
      } else if (auto chunk = take_chunk(payload); !chunk) {
        return chunk;
      }
    }
    return {};
  }

  std::expected<void, std::string> take_chunk(std::string_view payload) {
    // The chunk fields are an 8-byte data length and an 8-byte announced total stored plus one, so
    // that zero means unknown. For example, 1001 reports a total of 1000.
    const std::uint64_t length = protocol::read_le(payload.substr(0, 8));
    const std::uint64_t announced = protocol::read_le(payload.substr(8, 8));
    const std::string_view bytes = payload.substr(protocol::CHUNK_FIELDS_BYTES);
    if (body_ != nullptr ? length != bytes.size() : length > protocol::MAX_CHUNK_BYTES) {
      return std::unexpected(broke("a chunk of " + std::to_string(length) + " bytes carrying " +
                                   std::to_string(bytes.size())));
    }
    // The check is written as a subtraction so no sum can overflow. received_ never exceeds
    // max_bytes, so the subtraction cannot wrap either.
    if (length > options_.max_bytes - received_) {
      return std::unexpected(
          broke("more than the " + std::to_string(options_.max_bytes) + " bytes asked for"));
    }
    if (body_ != nullptr) body_->insert(body_->end(), bytes.begin(), bytes.end());
    received_ += length;
    if (options_.on_chunk) {
      // An exception from the progress callback becomes a failed transfer instead of leaving
      // through the reader.
      try {
        options_.on_chunk(
            static_cast<std::size_t>(length),
            announced > 0 ? std::optional<std::uint64_t>(announced - 1) : std::nullopt);
      } catch (...) {
        return std::unexpected(std::string("a progress callback failed"));
      }
    }
    return {};
  }

  const HttpsGetOptions& options_;
  std::vector<std::uint8_t>* body_;
  std::string pending_;
  std::uint64_t received_ = 0;
  std::optional<std::expected<void, std::string>> answer_;
};

int poll_timeout(Clock::duration left) {
  // The timeout is rounded up, so 0.3 ms left waits 1 ms rather than 0, and it is clamped to the
  // int that poll takes.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::string ending_text(const siginfo_t& info) {
  // si_status holds the exit code for CLD_EXITED and the signal number otherwise.
  if (info.si_code == CLD_EXITED) {
    return "the HTTPS helper ended with status " + std::to_string(info.si_status);
  }
  const char* name = ::strsignal(info.si_status);
  return "the HTTPS helper ended by signal " + std::to_string(info.si_status) + " (" +
         (name != nullptr ? name : "unknown") + ")";
}

// One transfer in the helper: the body into `body` for a get, into
// `destination` for a download.
std::expected<void, std::string> transfer(const std::string& url, const HttpsGetOptions& options,
                                          int destination, std::vector<std::uint8_t>* body) {
  // This is the parent's hard limit. Past it the loop returns, and the Helper destructor kills and
  // reaps the child.
  const auto give_up = Clock::now() + options.deadline + GRACE;
  Helper helper;
  if (auto started = helper.start(url, options, destination); !started) return started;
  Reader reader(options, body);
  std::optional<siginfo_t> ending;
  std::string chunk(READ_BYTES, '\0');
  // The loop runs until the pipe has reached end of file and the helper has been reaped, in either
  // order.
  while (helper.reply() >= 0 || !ending) {
    const auto left = give_up - Clock::now();
    if (left <= Clock::duration::zero()) {
      return std::unexpected(protocol::deadline_sentence(options.deadline, reader.received()));
    }
    pollfd watched[2];
    nfds_t count = 0;
    // Only the sources still open are polled: the pipe until end of file, and the pidfd until the
    // child is reaped.
    if (helper.reply() >= 0) watched[count++] = {helper.reply(), POLLIN, 0};
    if (!ending) watched[count++] = {helper.exited(), POLLIN, 0};
    const int ready = ::poll(watched, count, poll_timeout(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("cannot wait for the HTTPS helper: " + os_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Any event, including POLLHUP or POLLERR, leads to a read, which then reports end of file
      // or the error.
      if (watched[i].revents == 0) continue;
      if (watched[i].fd == helper.reply()) {
        const ssize_t got = ::read(helper.reply(), chunk.data(), chunk.size());
        if (got < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          return std::unexpected("cannot read from the HTTPS helper: " + os_error(errno));
        }
        if (got == 0) {
          // At end of file, closing the read end drops it from the poll set, and a half record
          // left over breaks the protocol.
          helper.close_reply();
          if (auto whole = reader.finish(); !whole) return whole;
          continue;
        }
        if (auto taken = reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
            !taken) {
          return taken;
        }
      } else {
        // The pidfd became readable, so the helper has exited and waitid does not block.
        auto info = helper.reap();
        if (!info) return std::unexpected(info.error());
        ending = *info;
      }
    }
  }
  // A non-zero exit or a death by signal overrides any answer the helper wrote.
  if (ending->si_code != CLD_EXITED || ending->si_status != 0) {
    return std::unexpected(ending_text(*ending));
  }
  if (!reader.answer())
    return std::unexpected(std::string("the HTTPS helper ended without an answer"));
  // The helper's own failed record, if there is one, becomes the transfer's error.
  return *reader.answer();
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> https_get(const std::string& url,
                                                                const HttpsGetOptions& options) {
  std::vector<std::uint8_t> body;
  // A destination of -1 selects the get mode, in which the chunks carry the body into memory.
  if (auto done = transfer(url, options, -1, &body); !done) return std::unexpected(done.error());
  return body;
}

std::expected<void, std::string> https_download(const std::string& url,
                                                const HttpsGetOptions& options, int fd) {
  // A negative descriptor is refused here, since -1 would select the in-memory get path.
  if (fd < 0) return std::unexpected("cannot write the download: " + os_error(EBADF));
  return transfer(url, options, fd, nullptr);
}

}  // namespace shell
