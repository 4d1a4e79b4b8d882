/*
 * Opens URLs, and the notification settings, with the system opener. open_external accepts only a
 * short list of schemes. The opener process is then started and awaited on the blocking pool, and
 * the call is resolved or rejected from there. A zero exit code with no signal counts as success;
 * anything else is described by signal name or code. Windows-style argument quoting and the
 * URL-handler command line are built here too.
 */
#include <string.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "src/lib/commands.hpp"
#include "src/lib/system_opener.hpp"
#include "url/url.hpp"

namespace korvo {

namespace {

// Matched exactly against the parsed scheme; any other scheme is rejected with its name in the
// text.
constexpr std::string_view EXTERNAL_SCHEMES[] = {"ssh", "http", "https", "vscode", "cursor"};

bool is_external_scheme(std::string_view scheme) {
  for (std::string_view allowed : EXTERNAL_SCHEMES) {
    if (scheme == allowed) return true;
  }
  return false;
}

// The opener may run for as long as it likes; the event loop must not wait
// with it, so the wait and the reply happen on the blocking pool.
void reply_when_opened(shell::Invoke call, std::string target) {
  shell::AppHandle app = call.app();
  app.runtime().submit_blocking([call = std::move(call), target = std::move(target)]() mutable {
    auto opened = open_with_system_opener(call.app(), target);
    if (opened) {
      call.resolve(nullptr);
    } else {
      call.reject(opened.error());
    }
  });
}

std::string signal_text(int signal) {
  std::string text = "signal: " + std::to_string(signal);
  // sigabbrev_np is a GNU extension that returns the name without the SIG prefix, or null for an
  // unknown number: 9 gives "signal: 9 (SIGKILL)".
  if (const char* abbreviation = ::sigabbrev_np(signal)) {
    text += " (SIG" + std::string(abbreviation) + ")";
  }
  return text;
}

}  // namespace

void open_external(shell::Invoke call, std::string url) {
  auto parsed = url::parse(url);
  if (!parsed) {
    call.reject(parsed.error());
    return;
  }
  if (!is_external_scheme(parsed->scheme)) {
    call.reject("scheme not allowed: " + parsed->scheme);
    return;
  }
  reply_when_opened(std::move(call), parsed->href());
}

void desktop_notification_settings(shell::Invoke call) {
  reply_when_opened(std::move(call), std::string(NOTIFICATION_SETTINGS_ADDRESS));
}

shell::Outcome open_with_system_opener(const shell::AppHandle& app, const std::string& target) {
  auto exit = app.run_process(system_opener_argv(target));
  if (!exit) return std::unexpected("failed to start system opener: " + exit.error());
  if (exit->code && *exit->code == 0 && !exit->signal) return {};
  return std::unexpected("system opener exited with status " + exit_status_text(*exit));
}

std::vector<std::string> system_opener_argv(const std::string& target) {
  return {"xdg-open", target};
}

std::string quote_windows_argument(std::string_view argument) {
  // The argument a\"b becomes "a\\\"b": the backslash is doubled and one more escapes the quote.
  // An empty argument is still emitted as "" so it is not dropped.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count double only in front of a quotation mark.
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // The closing quotation mark must not be escaped by trailing backslashes.
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

std::string windows_command_line(std::string_view target) {
  return quote_windows_argument("rundll32.exe") + " " +
         quote_windows_argument("url.dll,FileProtocolHandler") + " " +
         quote_windows_argument(target);
}

std::string exit_status_text(const shell::ProcessExit& exit) {
  if (exit.signal) return signal_text(*exit.signal);
  if (!exit.code) return "unknown";
  std::uint32_t code = *exit.code;
  // Codes with the top bit set are shown in hex, as %#x writes them: 0xC0000005 prints as "exit
  // code: 0xc0000005". The 11-byte buffer holds "0x", eight digits and the terminator.
  if (static_cast<std::int32_t>(code) >= 0) return "exit code: " + std::to_string(code);
  char hex[11];
  std::snprintf(hex, sizeof hex, "%#x", static_cast<unsigned>(code));
  return std::string("exit code: ") + hex;
}

}  // namespace korvo
