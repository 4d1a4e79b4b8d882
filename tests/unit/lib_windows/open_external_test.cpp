/*
 * Tests open_external. The command parses an address, checks its scheme against an allowed set,
 * passes the normalised href to the system opener and turns how the opener ended into the reply.
 * exit_with makes every later opener process end the same way. Two tests show that the command
 * does not hold the event loop while the opener runs, and that the notification settings command
 * opens the system settings address.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "src/lib/commands.hpp"
#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

class OpenExternal : public ShellFixture {
 protected:
  shell::Reply open(const std::string& address) {
    return call_inline("open_external",
                       [address](shell::Invoke call) { open_external(std::move(call), address); });
  }
  // Applies to every opener process started afterwards, until it is set again.
  void exit_with(shell::ProcessExit exit) {
    backend().set_process_result([exit](const std::vector<std::string>&) { return exit; });
  }
};

TEST_F(OpenExternal, TheOpenerGetsTheNormalisedAddress) {
  struct Case {
    std::string given;
    std::string opened;
  };
  // In these cases the scheme is lowercased and a space in the path becomes %20. For http and
  // https the host is also lowercased, the default port 80 is dropped and an empty path becomes /.
  const Case cases[] = {
      {"HTTPS://EXAMPLE.com", "https://example.com/"},
      {"http://Example.COM:80/a b?q=1#f", "http://example.com/a%20b?q=1#f"},
      {"https://user@example.com:8443", "https://user@example.com:8443/"},
      {"ssh://git@host.example/repo", "ssh://git@host.example/repo"},
      {"vscode://file/home/u/a b.txt:3", "vscode://file/home/u/a%20b.txt:3"},
      {"Cursor://file/x", "cursor://file/x"},
  };
  // Expected targets in call order, since each successful call starts one opener.
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.given), shell::Reply(nullptr)) << c.given;
    expected.push_back(c.opened);
  }
  EXPECT_EQ(opened_targets(), expected);
}

TEST_F(OpenExternal, OtherSchemesAndNonUrlsStartNothing) {
  struct Case {
    std::string given;
    std::string error;
  };
  const Case cases[] = {
      {"mailto:someone@example.com", "scheme not allowed: mailto"},
      {"file:///etc/passwd", "scheme not allowed: file"},
      {"javascript:alert(1)", "scheme not allowed: javascript"},
      {"FTP://example.com", "scheme not allowed: ftp"},
      {"", "relative URL without a base"},
      {"just some words", "relative URL without a base"},
      {"http://example.com:99999/", "invalid port number"},
      {"https://", "empty host"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.given), shell::Reply(std::unexpected(c.error))) << c.given;
  }
  // No case started a process.
  EXPECT_TRUE(backend().processes().empty());
}

TEST_F(OpenExternal, HowTheOpenerEndedIsTheReply) {
  struct Case {
    shell::ProcessExit exit;
    std::string error;
  };
  const Case cases[] = {
      {{1u, std::nullopt}, "system opener exited with status exit code: 1"},
      {{0xC0000005u, std::nullopt}, "system opener exited with status exit code: 0xc0000005"},
      {{std::nullopt, SIGKILL}, "system opener exited with status signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    exit_with(c.exit);
    EXPECT_EQ(open("https://example.com"), shell::Reply(std::unexpected(c.error)));
  }
}

TEST_F(OpenExternal, AnOpenerThatCannotStart) {
  // The opener cannot be started at all, and its OS error text follows the prefix.
  backend().fail("process", "No such file or directory (os error 2)");
  EXPECT_EQ(open("https://example.com"),
            shell::Reply(std::unexpected(
                "failed to start system opener: No such file or directory (os error 2)")));
}

TEST_F(OpenExternal, TheEventLoopRunsWhileTheOpenerDoes) {
  // The opener callback blocks on this future, for at most BOUND, until the test releases it.
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  backend().set_process_result([released](const std::vector<std::string>&) {
    released.wait_for(BOUND);
    return shell::ProcessExit{0u, std::nullopt};
  });
  // Unlike call_inline, start_inline returns at once with a future for the reply.
  auto reply = start_inline("open_external", [](shell::Invoke call) {
    open_external(std::move(call), "https://example.com");
  });
  // Waits until the opener process has been started.
  ASSERT_TRUE(backend().wait_until([&] { return !backend().processes().empty(); }, BOUND));
  // The loop answers although the opener has not ended.
  bool ran = false;
  // on_loop completes while the opener still blocks, so the command does not hold the event loop
  // while it waits.
  on_loop([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(reply.wait_for(0s), std::future_status::timeout);
  // Releasing lets the opener exit with 0, so the reply settles as success.
  release->set_value();
  EXPECT_EQ(await(reply), shell::Reply(nullptr));
}

TEST_F(OpenExternal, NotificationSettingsGoToTheSettingsAddress) {
  auto reply = call_inline("desktop_notification_settings", [](shell::Invoke call) {
    desktop_notification_settings(std::move(call));
  });
  EXPECT_EQ(reply, shell::Reply(nullptr));
  // The settings address is the single target and reaches the opener as given.
  EXPECT_EQ(opened_targets(), std::vector<std::string>{"ms-settings:notifications"});
}

}  // namespace
}  // namespace korvo::test
