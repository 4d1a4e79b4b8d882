// The updater tests' own entry: this executable is also the HTTPS helper
// their transfers start, and with UPDATER_TEST_HELPER_FAULT set a helper
// that misbehaves in the way it names.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "shell/facilities/updater/updater_transport.hpp"
#include "shell/facilities/updater/updater_transport_protocol.hpp"

namespace {

namespace protocol = shell::transport_protocol;

// What a launch that is not the helper's ends with here.
constexpr int ORDINARY_LAUNCH = 64;

void send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(protocol::REPLY_FD, bytes.data(), bytes.size());
    if (written <= 0) std::_Exit(1);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// A chunk of `length` bytes, with its body when the request was a get.
void send_chunk(bool get, std::size_t length) {
  send(protocol::chunk_head(length, std::nullopt, get));
  if (get) send(std::string(length, 'x'));
}

[[noreturn]] void hang() {
  while (true) ::pause();
}

int faulty_helper(std::string_view fault, int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(60);  // never outlives a test that forgot it
  const bool get = argc > 3 && std::string_view(argv[3]) == "get";
  const std::string done = protocol::header(protocol::Record::done, 0);
  if (fault == "unknown record") {
    send(std::string("\x7f\0\0\0\0", 5));
  } else if (fault == "huge record") {
    send(protocol::header(protocol::Record::chunk, 0xffffffff));
  } else if (fault == "long text") {
    send(protocol::header(protocol::Record::failed, protocol::MAX_TEXT_BYTES + 1));
  } else if (fault == "longest text") {
    send(protocol::header(protocol::Record::failed, protocol::MAX_TEXT_BYTES));
    send(std::string(protocol::MAX_TEXT_BYTES, 'e'));
  } else if (fault == "chunk without its body") {
    send(protocol::chunk_head(100, std::nullopt, false));
  } else if (fault == "body past the bound") {
    send_chunk(get, 3000);
    send_chunk(get, 3000);
  } else if (fault == "cut short") {
    send(done.substr(0, 3));
  } else if (fault == "past its answer") {
    send(done + done);
  } else if (fault == "status 3") {
    return 3;
  } else if (fault == "hang") {
    hang();
  } else if (fault == "chunk then hang") {
    send_chunk(get, 10);
    hang();
  } else if (fault == "answer then hang") {
    send(done);
    ::close(protocol::REPLY_FD);
    hang();
  }
  return 0;  // "silent" and whatever follows a fault
}

}  // namespace

int main(int argc, char** argv) {
  if (shell::is_https_helper(argc, argv)) {
    if (const char* fault = std::getenv("UPDATER_TEST_HELPER_FAULT")) {
      return faulty_helper(fault, argc, argv);
    }
    return shell::https_helper_main(argc, argv);
  }
  // Where the program would hand over or start; these tests must not run again.
  if (argc >= 2 && std::string_view(argv[1]) == protocol::HELPER_ARGUMENT) return ORDINARY_LAUNCH;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
