/*
 * Checks the pure helpers behind opening a target with the system: the wording of an exit status,
 * the Linux opener's argument vector, and the Windows argument quoting and command line built from
 * a target.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "src/lib/system_opener.hpp"

namespace korvo {
namespace {

// Codes up to 0x7fffffff print in decimal, while codes from 0x80000000 up switch to lowercase hex;
// a signal prints its number followed by its name.
TEST(ExitStatusText, CodesAndSignals) {
  struct Case {
    shell::ProcessExit exit;
    std::string text;
  };
  const Case cases[] = {
      {{1u, std::nullopt}, "exit code: 1"},
      {{4u, std::nullopt}, "exit code: 4"},
      {{0x7fffffffu, std::nullopt}, "exit code: 2147483647"},
      {{0x80000000u, std::nullopt}, "exit code: 0x80000000"},
      {{0xC0000005u, std::nullopt}, "exit code: 0xc0000005"},
      {{0xffffffffu, std::nullopt}, "exit code: 0xffffffff"},
      {{std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
      {{std::nullopt, SIGTERM}, "signal: 15 (SIGTERM)"},
      {{std::nullopt, SIGSEGV}, "signal: 11 (SIGSEGV)"},
  };
  for (const Case& c : cases) EXPECT_EQ(exit_status_text(c.exit), c.text);
}

// The target is passed through as one argument with its space intact, because no shell parses it.
TEST(SystemOpener, LinuxOpenerGetsTheTargetAsItsOneArgument) {
  EXPECT_EQ(system_opener_argv("https://example.com/a b"),
            (std::vector<std::string>{"xdg-open", "https://example.com/a b"}));
}

// Quotes are added only for empty text or text holding a space, tab or quote. A lone backslash
// stays as it is unless a quote follows it; a backslash that ends quoted text is doubled so it
// cannot escape the closing quote.
TEST(WindowsQuoting, ArgumentsComeBackUnchanged) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"https://example.com/", "https://example.com/"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},
      {"a\\\\b c", "\"a\\\\b c\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"a b\\", "\"a b\\\\\""},
      {"a b\\\\", "\"a b\\\\\\\\\""},
      {"ms-settings:notifications", "ms-settings:notifications"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted) << c.argument;
}

// The target is appended after the handler as a single argument, quoted by the same rule, so a
// space or quote inside it cannot split the command line.
TEST(WindowsQuoting, OpenerCommandLine) {
  EXPECT_EQ(windows_command_line("https://example.com/"),
            "rundll32.exe url.dll,FileProtocolHandler https://example.com/");
  EXPECT_EQ(windows_command_line("ssh://h/a\"b c"),
            "rundll32.exe url.dll,FileProtocolHandler \"ssh://h/a\\\"b c\"");
}

}  // namespace
}  // namespace korvo
