/*
 * Keeps one running instance per bundle identifier and user. A new launch connects to a Unix
 * socket, sends its arguments and working directory as JSON, and ends once the running instance
 * answers with a one-byte ack; otherwise it serves the socket itself. init holds a file lock
 * across the probe, the stale unlink and the bind. A Server object, shared with its poll thread,
 * accepts same-user peers, reads each message within a deadline, acks it and posts it to the main
 * thread. Messages that arrive before the ready run event wait in `pending` under the server's
 * mutex. The exit event or destruction wakes the thread through a pipe, ends it and unlinks the
 * socket if it is still this instance's.
 */
#include "shell/facilities/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/core/app_core.hpp"
#include "shell/core/json.hpp"
#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/xdg.hpp"

namespace shell {
namespace single_instance {

// The replace error handler substitutes invalid UTF-8 in arguments instead of throwing, and indent
// -1 gives compact one-line JSON.
std::string encode(const HandOver& message) {
  nlohmann::json body = {{"args", message.args}, {"cwd", message.cwd}};
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Any missing field or non-string element refuses the whole message. For example,
// {"args":["a",1],"cwd":"/"} yields nullopt.
std::optional<HandOver> decode(std::string_view text) {
  // Flat by shape: an object holding one array of strings.
  auto read = read_json(text, {MAX_MESSAGE, 2});
  if (!read) return std::nullopt;
  const nlohmann::json& body = *read;
  if (!body.is_object()) return std::nullopt;
  auto args = body.find("args");
  auto cwd = body.find("cwd");
  if (args == body.end() || !args->is_array() || cwd == body.end() || !cwd->is_string()) {
    return std::nullopt;
  }
  HandOver message;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    message.args.push_back(arg.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  return message;
}

std::expected<std::filesystem::path, std::string> socket_path(std::string_view bundle_identifier) {
  const std::string file = std::string(bundle_identifier) + ".sock";
  if (auto runtime = xdg::runtime_dir()) return *runtime / file;

  // /tmp is shared by everyone: only a directory that we own and nobody else
  // can enter keeps another user from taking the name first.
  const uid_t uid = ::geteuid();
  // For example, bundle identifier "app" and uid 1000 give /tmp/app-1000, so the socket is
  // /tmp/app-1000/app.sock.
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / (std::string(bundle_identifier) + "-" + std::to_string(uid));
  // EEXIST is accepted, because the existing entry is checked next. lstat is used, so a symlink in
  // its place fails S_ISDIR.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("failed to create " + dir.string() + ": " + os_error(errno));
  }
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    return std::unexpected("failed to inspect " + dir.string() + ": " + os_error(errno));
  }
  // Any group or other permission bit refuses the directory.
  if (!S_ISDIR(info.st_mode) || info.st_uid != uid || (info.st_mode & 077) != 0) {
    return std::unexpected(dir.string() + " is not a private directory of this user");
  }
  return dir / file;
}

}  // namespace single_instance

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kAckBound = std::chrono::seconds(5);
// Each peer has this long to send its whole message; no peer waits for
// another, and only the newest ones are kept when too many are silent.
constexpr auto kReadBound = std::chrono::seconds(2);
constexpr std::size_t kMaxPeers = 32;
// Any byte other than this value, or no byte at all, counts as a refusal.
constexpr char kAck = 1;

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // sun_path must hold the path plus its terminating NUL, so a path exactly as long as the field
  // is refused.
  if (text.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // If the credentials cannot be read, the peer is not treated as us.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::geteuid();
}

// Waits until `fd` is readable or the deadline passes.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    // The time left is recomputed on each pass, so EINTR retries never extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{.fd = fd, .events = POLLIN};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error rather than a SIGPIPE.
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// absent means there is no socket file. stale means the file exists with no listener, so the
// caller unlinks it. unreachable means carry on alone.
enum class Probe { handed_over, absent, stale, unreachable };

Probe hand_over(const std::filesystem::path& path, const sockaddr_un& address,
                const single_instance::HandOver& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Probe::unreachable;
  // Bounds both a connect to a full backlog and the wait for the ack.
  timeval bound{.tv_sec = std::chrono::seconds(kAckBound).count(), .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT) return Probe::absent;
    if (errno == ECONNREFUSED) return Probe::stale;
    std::fprintf(stderr, "running instance at %s not reachable: %s\n", path.c_str(),
                 os_error(errno).c_str());
    return Probe::unreachable;
  }
  // Nothing is sent to a socket owned by another user.
  if (!peer_is_us(fd.get())) {
    std::fprintf(stderr, "%s belongs to another user; not handing over\n", path.c_str());
    return Probe::unreachable;
  }
  const std::string text = single_instance::encode(message);
  // This is checked before sending, because the server drops any message larger than MAX_MESSAGE.
  if (text.size() > single_instance::MAX_MESSAGE) {
    std::fprintf(stderr, "arguments too large to hand over to the running instance\n");
    return Probe::unreachable;
  }
  // Shutting the write side lets the server's read_some see end of file and take the message.
  if (!send_all(fd.get(), text) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    return Probe::unreachable;
  }
  if (!wait_readable(fd.get(), Clock::now() + kAckBound)) {
    std::fprintf(stderr, "the running instance did not answer\n");
    return Probe::unreachable;
  }
  char ack = 0;
  ssize_t got;
  do {
    got = ::recv(fd.get(), &ack, 1, 0);
  } while (got < 0 && errno == EINTR);
  // A read of 0 means the server closed without an ack, as it does when the message fails to
  // decode.
  if (got != 1 || ack != kAck) {
    std::fprintf(stderr, "the running instance refused the hand-over\n");
    return Probe::unreachable;
  }
  return Probe::handed_over;
}

}  // namespace

// The listening end, shared with its thread so that it outlives the facility
// when the thread is the last holder.
struct SingleInstanceFacility::Server {
  // The path, device and inode are recorded after bind; finish unlinks the path only if they still
  // match.
  std::filesystem::path path;
  dev_t device = 0;
  ino_t inode = 0;
  Fd listener;
  // Writing a byte to wake_write makes the serving poll return, so the thread can end.
  Fd wake_read;
  Fd wake_write;
  std::thread thread;
  std::weak_ptr<AppCore> core;
  Callback on_second;

  std::mutex lock;
  // The ready, stopped and pending fields are guarded by `lock`.
  bool ready = false;
  bool stopped = false;
  std::vector<single_instance::HandOver> pending;

  void serve();
  // A whole message from a peer of ours: acknowledged and delivered.
  void take(int fd, const std::string& text);
  void deliver(single_instance::HandOver message);
  void finish();
};

namespace {

// A Peer's text accumulates until end of file. Its deadline is fixed at accept time.
struct Peer {
  Fd fd;
  std::string text;
  Clock::time_point deadline;
};

enum class Read { more, done, failed };

// What the peer has sent so far, without blocking.
Read read_some(Peer& peer) {
  char buffer[4096];
  for (;;) {
    ssize_t got = ::recv(peer.fd.get(), buffer, sizeof buffer, 0);
    // A read of 0 means the peer shut its write side, so the message is complete.
    if (got == 0) return Read::done;
    if (got < 0) {
      if (errno == EINTR) continue;
      // The accepted sockets are non-blocking, so EAGAIN means the peer's data is drained for now.
      return errno == EAGAIN || errno == EWOULDBLOCK ? Read::more : Read::failed;
    }
    peer.text.append(buffer, static_cast<std::size_t>(got));
    if (peer.text.size() > single_instance::MAX_MESSAGE) return Read::failed;
  }
}

}  // namespace

void SingleInstanceFacility::Server::serve() {
  // Peers are appended at accept with a fixed bound, so the front one always has the nearest
  // deadline.
  std::vector<Peer> peers;  // oldest first
  std::vector<pollfd> watch;
  for (;;) {
    // watch[0] is the listener, watch[1] is the wake pipe, and watch[i + 2] is peers[i].
    watch.assign(
        {{.fd = listener.get(), .events = POLLIN}, {.fd = wake_read.get(), .events = POLLIN}});
    for (const auto& peer : peers) watch.push_back({.fd = peer.fd.get(), .events = POLLIN});
    int timeout = -1;
    if (!peers.empty()) {
      // ceil rounds up the time left, so poll does not return just before the deadline and spin.
      // For example, 1.2 ms left becomes 2.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(peers.front().deadline - Clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0));
    }
    int ready_count = ::poll(watch.data(), watch.size(), timeout);
    if (ready_count < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the wake pipe, a hangup included, ends the thread; the remaining peers close
    // with their Fds.
    if (watch[1].revents != 0) return;

    std::vector<Peer> kept;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
      Peer& peer = peers[i];
      // A finished or failed peer is skipped and closed. A peer still sending is kept only until
      // its deadline.
      if (watch[i + 2].revents != 0) {
        const Read read = read_some(peer);
        if (read == Read::done) take(peer.fd.get(), peer.text);
        if (read != Read::more) continue;
      }
      if (now < peer.deadline) kept.push_back(std::move(peer));
    }
    peers = std::move(kept);

    // The listener is handled only after the existing peers, so a newly accepted peer first shows
    // up in the next poll.
    if ((watch[0].revents & POLLIN) == 0) continue;
    for (;;) {
      // The listener is non-blocking, so this loop accepts until accept4 fails with EAGAIN.
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) break;
      if (!peer_is_us(fd.get())) continue;
      // When 32 peers are waiting, the oldest is dropped to make room.
      if (peers.size() >= kMaxPeers) peers.erase(peers.begin());
      peers.push_back({.fd = std::move(fd), .deadline = Clock::now() + kReadBound});
    }
  }
}

// The ack goes out before delivery. A message that fails to decode gets no ack, and one whose ack
// fails to send is not delivered.
void SingleInstanceFacility::Server::take(int fd, const std::string& text) {
  auto message = single_instance::decode(text);
  if (!message) return;
  if (!send_all(fd, std::string_view(&kAck, 1))) return;
  deliver(std::move(*message));
}

void SingleInstanceFacility::Server::deliver(single_instance::HandOver message) {
  std::unique_lock held(lock);
  // After finish has set stopped, nothing is queued or posted.
  if (stopped) return;
  if (!ready) {
    // Arrived while the application is still being built: handed on with
    // the ready event.
    pending.push_back(std::move(message));
    return;
  }
  held.unlock();
  auto owner = core.lock();
  if (!owner) return;
  // The queued work must not keep the application alive by itself.
  std::weak_ptr<AppCore> weak = owner;
  (void)AppHandle(owner).run_on_main_thread(
      [weak, callback = on_second, message = std::move(message)]() mutable {
        auto alive = weak.lock();
        if (alive && callback)
          callback(AppHandle(alive), std::move(message.args), std::move(message.cwd));
      });
}

// stopped is set first, so a message that arrives during shutdown is dropped.
void SingleInstanceFacility::Server::finish() {
  {
    std::lock_guard held(lock);
    stopped = true;
  }
  if (wake_write) {
    char byte = 0;
    (void)!::write(wake_write.get(), &byte, 1);
  }
  if (thread.joinable()) {
    // A thread cannot join itself, so when finish runs on the serving thread, that thread is
    // detached instead.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Only our own socket goes: a later instance may have replaced it.
  struct stat info {};
  // The socket is unlinked only if device and inode still match the one bound here.
  if (!path.empty() && ::lstat(path.c_str(), &info) == 0 && info.st_dev == device &&
      info.st_ino == inode) {
    ::unlink(path.c_str());
  }
  listener.reset();
}

SingleInstanceFacility::SingleInstanceFacility(Callback on_second)
    : on_second_(std::move(on_second)) {}

SingleInstanceFacility::~SingleInstanceFacility() { stop(); }

void SingleInstanceFacility::stop() {
  // server_ is reset after finish, so a second stop, for example from the destructor after the
  // exit event, does nothing.
  if (server_) server_->finish();
  server_.reset();
}

std::filesystem::path SingleInstanceFacility::listening_path() const {
  return server_ ? server_->path : std::filesystem::path();
}

Outcome SingleInstanceFacility::init(const AppHandle& app) {
  const std::string& id = app.context().settings.bundle_identifier;
  auto path = single_instance::socket_path(id);
  if (!path) {
    // Failing to find a socket path only logs; the app starts as its own instance without the
    // check.
    std::fprintf(stderr, "single instance check skipped: %s\n", path.error().c_str());
    return {};
  }
  auto address = address_of(*path);
  if (!address) {
    std::fprintf(stderr, "single instance check skipped: %s is too long for a socket\n",
                 path->c_str());
    return {};
  }

  // Two launches at the same moment must not both take the socket, nor one
  // remove the other's fresh socket as stale.
  std::filesystem::path lock_path = *path;
  // For example, app.sock becomes app.lock in the same directory.
  lock_path.replace_extension(".lock");
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock) {
    // flock is retried after EINTR. The lock is held until `lock` closes when init returns, and if
    // the lock file cannot be opened the launch goes on unlocked.
    while (::flock(lock.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }

  single_instance::HandOver message{.args = app.launch_args()};
  std::error_code cwd_error;
  // The error_code overload yields an empty cwd on failure instead of throwing.
  message.cwd = std::filesystem::current_path(cwd_error).string();

  switch (hand_over(*path, *address, message)) {
    case Probe::handed_over:
      // The running instance has the arguments, so this launch ends with status 0.
      app.end_during_build(0);
      return {};
    case Probe::unreachable:
      return {};  // carry on as an instance of our own, without the socket
    case Probe::stale:
      ::unlink(path->c_str());
      break;
    case Probe::absent:
      break;
  }

  auto server = std::make_shared<Server>();
  server->path = *path;
  server->core = app.core();
  server->on_second = on_second_;
  server->listener = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int pipe_ends[2];
  // The errno reported comes from whichever of the socket or pipe2 calls failed.
  if (!server->listener || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "single instance socket not opened: %s\n", os_error(errno).c_str());
    return {};
  }
  server->wake_read = Fd(pipe_ends[0]);
  server->wake_write = Fd(pipe_ends[1]);
  if (::bind(server->listener.get(), reinterpret_cast<const sockaddr*>(&*address),
             sizeof *address) != 0 ||
      ::listen(server->listener.get(), 16) != 0) {
    std::fprintf(stderr, "single instance socket %s not opened: %s\n", path->c_str(),
                 os_error(errno).c_str());
    return {};
  }
  struct stat info {};
  // The inode recorded here lets finish recognise this instance's own socket later.
  if (::lstat(path->c_str(), &info) == 0) {
    server->device = info.st_dev;
    server->inode = info.st_ino;
  }
  Server* raw = server.get();
  // The thread's copy of the shared pointer keeps the Server alive while serve runs, even after
  // server_ is reset.
  server->thread = std::thread([keep = server, raw] { raw->serve(); });
  server_ = std::move(server);
  return {};
}

void SingleInstanceFacility::on_run_event(const AppHandle& app, RunEvent& event) {
  if (!server_) return;
  // pending is swapped out under the lock and the callbacks run after the lock is released. Later
  // messages go straight to the main thread through deliver.
  if (event.kind == RunEvent::Kind::ready) {
    std::vector<single_instance::HandOver> early;
    {
      std::lock_guard held(server_->lock);
      server_->ready = true;
      early.swap(server_->pending);
    }
    for (auto& message : early) {
      if (on_second_) on_second_(app, std::move(message.args), std::move(message.cwd));
    }
  } else if (event.kind == RunEvent::Kind::exit) {
    stop();
  }
}

}  // namespace shell
