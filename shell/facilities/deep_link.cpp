/*
 * Reads the deep-link schemes from the plugin settings, recognises a launch URL of one of them,
 * and on the desktop registers the program as their handler by writing a desktop entry and merging
 * defaults into mimeapps.list. The text builders (string escaping, Exec quoting, the mimeapps
 * merge) are pure functions that register_schemes composes. init must run first: it fills
 * schemes_, which register_schemes, handle_cli_args and the command handling all read. The URL
 * found at start is kept under the mutex and handed out by get_current, while URLs from later
 * argument lists go out as events; Windows registry values are only computed here, as a list.
 */
#include "shell/facilities/deep_link.hpp"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "shell/core/invoke.hpp"
#include "shell/facilities/posix_io.hpp"
#include "shell/facilities/xdg.hpp"
#include "url/url.hpp"

namespace shell {
namespace {

// Characters that force the Exec argument into double quotes; an empty argument is quoted too.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";
// Inside quotes each of these gets a backslash before it.
constexpr std::string_view QUOTE_ESCAPED = "\"`$\\";

// A letter, then letters, digits, '+', '-' or '.': "web+app" passes, while "1app" and "" fail.
bool valid_scheme(std::string_view scheme) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (scheme.empty() || !alpha(scheme.front())) return false;
  return std::all_of(scheme.begin(), scheme.end(), [&](char c) {
    return alpha(c) || digit(c) || c == '+' || c == '-' || c == '.';
  });
}

// Strips blanks on the left, and blanks plus a carriage return on the right, so CRLF files parse
// like LF ones.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// "  [Default Applications] " yields "Default Applications"; "[]" yields an empty name, and a lone
// "[" yields none.
std::optional<std::string_view> group_name(std::string_view line) {
  line = trim(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

// Comments, blank lines and lines without '=' have no key, so the merge copies them through
// unchanged.
std::optional<std::string_view> entry_key(std::string_view line) {
  std::string_view content = trim(line);
  if (content.empty() || content.front() == '#') return std::nullopt;
  auto eq = content.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(content.substr(0, eq));
}

// Missing plugin settings, a missing desktop object or a missing schemes key are not errors and
// add nothing; a single string counts as a one-scheme list. On a bad element, the schemes before
// it are already appended.
Outcome read_schemes(const AppContext& context, std::vector<std::string>& out) {
  auto found = context.settings.plugin_settings.find("deep-link");
  if (found == context.settings.plugin_settings.end()) return {};
  const nlohmann::json& settings = found->second;
  if (!settings.is_object() || !settings.contains("desktop")) return {};
  const nlohmann::json& desktop = settings["desktop"];
  if (!desktop.is_object() || !desktop.contains("schemes")) return {};
  const nlohmann::json& schemes = desktop["schemes"];
  if (schemes.is_string()) {
    out.push_back(schemes.get<std::string>());
    return {};
  }
  if (!schemes.is_array()) {
    return std::unexpected(std::string("`desktop.schemes` is not a list"));
  }
  for (const auto& scheme : schemes) {
    if (!scheme.is_string()) {
      return std::unexpected(std::string("`desktop.schemes` holds a value that is not a string"));
    }
    out.push_back(scheme.get<std::string>());
  }
  return {};
}

// Whether `path` is a regular file holding exactly `content`; read no
// further than that.
bool holds(const std::filesystem::path& path, std::string_view content) {
  auto text = read_regular_file(path, content.size());
  return text && *text == content;
}

// Something other than a file of ours stands there (a FIFO, a device, a
// directory, a file far too large), as opposed to a failure to reach it.
bool refused_like_malformed(const std::filesystem::path& path) {
  std::error_code failed;
  auto status = std::filesystem::status(path, failed);
  // An unreachable or absent path is a plain failure, which the caller reports as an error.
  if (failed || !std::filesystem::exists(status)) return false;
  if (!std::filesystem::is_regular_file(status)) return true;
  auto size = std::filesystem::file_size(path, failed);
  // An error while reading the size also counts as a failure, not as a refusal.
  return !failed && size > xdg::MAX_KEPT_FILE_BYTES;
}

// A registration that is already in place is not written again: each start
// would otherwise cost two synchronous writes to disk. A file of ours alone
// is not flushed either: should a crash leave it empty, the next start
// writes it again.
Outcome write_ours_unless_held(const std::filesystem::path& path, std::string_view content) {
  if (holds(path, content)) return {};
  return xdg::write_file_atomically(path, content, false);
}

}  // namespace

// Example: " a<TAB>b" becomes "\sa\tb"; blanks after the first character stay literal.
std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Only a leading blank would be lost by a reader.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string desktop_exec_argument(std::string_view argument) {
  // Example: "/opt/my app/run" holds a blank and is quoted, while "50%" stays unquoted and becomes
  // "50%%".
  const bool quoted =
      argument.empty() || argument.find_first_of(RESERVED) != std::string_view::npos;
  std::string exec;
  if (quoted) exec += '"';
  for (char c : argument) {
    // Only quoted arguments can hold these, since all four characters are also in RESERVED.
    if (quoted && QUOTE_ESCAPED.find(c) != std::string_view::npos) exec += '\\';
    // Percent is doubled whether quoted or not, because '%' starts field codes such as the " %u"
    // added by handler_desktop_entry.
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quoted) exec += '"';
  // The string escapes are undone before the quoting is read, so they go on top.
  std::string out;
  // Example: the quoted form "a\"b" (with quotes) comes out as "a\\"b", its backslash doubled.
  for (char c : exec) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string handler_desktop_entry(std::string_view name, std::string_view executable,
                                  const std::vector<std::string>& schemes) {
  std::string mime;
  // Each scheme adds "x-scheme-handler/<scheme>;", so the list ends in a semicolon; no schemes
  // leaves MimeType empty.
  for (const auto& scheme : schemes) mime += "x-scheme-handler/" + scheme + ";";
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Name=" + desktop_string_value(name) + "\n";
  text += "NoDisplay=true\n";
  text += "MimeType=" + mime + "\n";
  // " %u" is where the launcher puts the one URL that launch_deep_link then expects as the sole
  // argument.
  text += "Exec=" + desktop_exec_argument(executable) + " %u\n";
  return text;
}

std::string merge_mimeapps_defaults(
    std::string_view existing, const std::vector<std::pair<std::string, std::string>>& defaults) {
  std::vector<std::string_view> lines;
  // Splits on '\n'; a final newline adds no empty last line, and any '\r' stays on the line for
  // trim to drop.
  for (std::size_t start = 0; start < existing.size();) {
    auto end = existing.find('\n', start);
    if (end == std::string_view::npos) end = existing.size();
    lines.push_back(existing.substr(start, end - start));
    start = end + 1;
  }

  // written[i] marks defaults[i] as emitted, so an entry replaces the first line with its key, in
  // place, and later duplicates are dropped.
  std::vector<bool> written(defaults.size(), false);
  std::vector<std::string> out;
  bool in_defaults = false;
  std::optional<std::size_t> insert_at;  // the end of the first such group
  for (std::string_view line : lines) {
    if (auto group = group_name(line)) {
      // insert_at marks the end of the first Default Applications group; later groups of that name
      // are still merged in place but never receive the missing entries.
      if (in_defaults && !insert_at) insert_at = out.size();
      in_defaults = *group == "Default Applications";
      out.emplace_back(line);
      continue;
    }
    if (in_defaults) {
      if (auto key = entry_key(line)) {
        auto ours = std::find_if(defaults.begin(), defaults.end(),
                                 [&](const auto& pair) { return pair.first == *key; });
        if (ours != defaults.end()) {
          auto index = static_cast<std::size_t>(ours - defaults.begin());
          if (!written[index]) {
            out.push_back(ours->first + "=" + ours->second);
            written[index] = true;
          }
          continue;  // an earlier or doubled entry of ours goes
        }
      }
    }
    out.emplace_back(line);
  }
  // Covers a defaults group that runs to the end of the text.
  if (in_defaults && !insert_at) insert_at = out.size();

  std::vector<std::string> missing;
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    if (!written[i]) missing.push_back(defaults[i].first + "=" + defaults[i].second);
  }
  if (insert_at) {
    // Keep blank lines that separate the group from the next one after ours.
    std::size_t at = *insert_at;
    while (at > 0 && trim(out[at - 1]).empty()) --at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), missing.begin(), missing.end());
  } else {
    while (!out.empty() && out.back().empty()) out.pop_back();
    if (!out.empty()) out.emplace_back();
    out.emplace_back("[Default Applications]");
    out.insert(out.end(), missing.begin(), missing.end());
  }

  std::string text;
  // Every line, the last included, ends in '\n'.
  for (const auto& line : out) text += line + "\n";
  return text;
}

std::optional<std::string> launch_deep_link(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
  // Exactly the program plus one argument; a URL among further arguments is ignored.
  if (args.size() != 2) return std::nullopt;
  auto parsed = url::parse(args[1]);
  if (!parsed) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), parsed->scheme) == schemes.end()) {
    return std::nullopt;
  }
  // Returns the parser's serialisation, not args[1] as given.
  return parsed->href();
}

std::vector<RegistryValue> scheme_registry_values(std::string_view scheme,
                                                  std::string_view bundle_identifier,
                                                  std::string_view executable) {
  // A path relative to the current user's hive; the empty names below address the key's default
  // value.
  const std::string key = "Software\\Classes\\" + std::string(scheme);
  const std::string program(executable);
  return {
      {key, "", "URL:" + std::string(bundle_identifier) + " protocol"},
      {key, "URL Protocol", ""},
      {key + "\\DefaultIcon", "", program + ",0"},
      {key + "\\shell\\open\\command", "", "\"" + program + "\" \"%1\""},
  };
}

std::filesystem::path handler_executable(const std::filesystem::path& resolved) {
  // Example: resolved /opt/app/builds/42/prog, with current at /opt/app/builds/current linking to
  // "42" or to the absolute build path, gives /opt/app/builds/current/prog.
  const auto build = resolved.parent_path();
  const auto current = build.parent_path() / "current";
  std::error_code unreadable;
  // An error from the link check counts as no link.
  if (!std::filesystem::is_symlink(current, unreadable)) return resolved;
  auto target = std::filesystem::read_symlink(current, unreadable);
  // A link to another build, or one spelled differently such as "./42", keeps the real file path.
  if (unreadable || (target != build.filename() && target != build)) return resolved;
  return current / resolved.filename();
}

std::string handler_desktop_id(std::string_view bundle_identifier) {
  return std::string(bundle_identifier) + "-handler.desktop";
}

Outcome DeepLinkFacility::init(const AppHandle& app) {
  // Cleared so that a second init does not append to the previous list; on a settings error it may
  // hold a prefix of the schemes.
  schemes_.clear();
  if (auto read = read_schemes(app.context(), schemes_); !read) return read;
  // current_ is not cleared, so without a launch URL it keeps what it held before.
  if (auto link = launch_deep_link(app.launch_args(), schemes_)) {
    std::lock_guard lock(mutex_);
    current_ = {*link};
  }
  return {};
}

std::vector<std::string> DeepLinkFacility::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Outcome DeepLinkFacility::register_schemes(const AppHandle& app) {
  // With no configured schemes, nothing is written and success is returned.
  if (schemes_.empty()) return {};
  auto executable = app.executable_path();
  if (!executable) return std::unexpected(executable.error());
  auto data = xdg::data_home();
  if (!data) return std::unexpected("cannot register the URL schemes: " + data.error());
  auto config = xdg::config_home();
  if (!config) return std::unexpected("cannot register the URL schemes: " + config.error());

  const AppSettings& settings = app.context().settings;
  const std::string id = handler_desktop_id(settings.bundle_identifier);
  // An empty product name falls back to the bundle identifier.
  const std::string name =
      settings.product_name.empty() ? settings.bundle_identifier : settings.product_name;
  const auto entry_path = *data / "applications" / id;
  const auto mimeapps_path = *config / "mimeapps.list";

  std::vector<std::string> registered;
  for (const auto& scheme : schemes_) {
    if (!valid_scheme(scheme)) return std::unexpected("invalid URL scheme \"" + scheme + "\"");
    // The entry is rewritten with every scheme valid so far: for ["a", "b"] it lists "a", then
    // "a;b". An invalid later scheme leaves the earlier ones registered.
    registered.push_back(scheme);
    auto entry = handler_desktop_entry(name, handler_executable(*executable).string(), registered);
    if (auto wrote = write_ours_unless_held(entry_path, entry); !wrote) return wrote;

    // An error means the file could not be read; an empty value means there is no file, merged as
    // empty text.
    auto existing = xdg::read_file(mimeapps_path);
    if (!existing) {
      // Failures other than a non-file or an oversized file stop registration with the read error.
      if (!refused_like_malformed(mimeapps_path)) return std::unexpected(existing.error());
      // Not a file we can merge into: left as it is, as a malformed one is.
      std::fprintf(stderr, "default handler not registered: %s\n", existing.error().c_str());
      continue;
    }
    auto merged =
        merge_mimeapps_defaults(existing->value_or(""), {{"x-scheme-handler/" + scheme, id}});
    // No write when the merge changes nothing.
    if (existing->has_value() && **existing == merged) continue;
    // Other programs' defaults in an existing file must survive a crash;
    // a new one holds only ours.
    const bool flush = existing->has_value();
    if (auto wrote = xdg::write_file_atomically(mimeapps_path, merged, flush); !wrote) return wrote;
  }
  return {};
}

void DeepLinkFacility::handle_cli_args(const AppHandle& app, const std::vector<std::string>& args) {
  // Matches against schemes_ from init; before init, no URL matches.
  auto link = launch_deep_link(args, schemes_);
  if (!link) return;
  app.emit(std::string(NEW_URL_EVENT), nlohmann::json::array({*link}).dump());
}

bool DeepLinkFacility::handle_command(std::string_view command, Invoke& call) {
  // Returns false for commands that this code does not handle.
  if (command != "get_current") return false;
  auto links = current();
  // With no launch URL it resolves to null rather than an empty array.
  call.resolve(links.empty() ? nlohmann::json(nullptr) : nlohmann::json(links));
  return true;
}

}  // namespace shell
