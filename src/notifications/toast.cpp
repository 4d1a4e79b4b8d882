/*
 * Builds the pieces of a toast. XML-escaped values fill the "{}" slots of a template in order. An
 * app id is picked from where the executable lives, and an HRESULT is formatted as a message with
 * a hex code.
 */
#include "src/notifications/toast.hpp"

#include <cstdio>
#include <vector>

namespace korvo {

namespace {

// Splits at both '/' and '\' and drops empty and "." pieces. "C:\p\target\debug\app.exe" gives C:,
// p, target, debug and app.exe. Because start may equal size, the final piece is still taken.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") components.push_back(piece);
    start = end + 1;
  }
  return components;
}

// Copies the text before the next "{}", then the value, and moves rest past the placeholder; the
// template needs one "{}" per call.
void fill_next(std::string& out, std::string_view& rest, std::string_view value) {
  std::size_t slot = rest.find("{}");
  out.append(rest.substr(0, slot));
  out.append(value);
  rest.remove_prefix(slot + 2);
}

}  // namespace

// Bytes other than the five special characters pass through unchanged, UTF-8 sequences included.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass gives the same result as the five replacements in turn, because
  // "&" is the first of them and no later one writes a character an earlier
  // one looks for.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string toast_xml(std::string_view launch_url, std::string_view title, std::string_view body) {
  std::string out;
  std::string_view rest = TOAST_XML_TEMPLATE;
  // The launch URL, title and body fill the template's first, second and third slot in that order.
  fill_next(out, rest, escape_xml(launch_url));
  fill_next(out, rest, escape_xml(title));
  fill_next(out, rest, escape_xml(body));
  out.append(rest);
  return out;
}

std::string toast_app_id(std::string_view executable_path, std::string_view bundle_identifier) {
  auto components = path_components(executable_path);
  if (!components.empty()) components.pop_back();  // the executable's own name
  if (components.size() >= 2) {
    std::string_view parent = components[components.size() - 2];
    std::string_view last = components.back();
    // For the example path, after popping "app.exe" the last two are "target" and "debug", so
    // POWERSHELL_APP_ID is used; elsewhere it is the bundle identifier.
    if (parent == "target" && (last == "debug" || last == "release")) {
      return std::string(POWERSHELL_APP_ID);
    }
  }
  return std::string(bundle_identifier);
}

std::string hresult_text(std::string_view message, std::uint32_t hresult) {
  char code[11];
  // Eleven bytes hold "0x", eight hex digits and the terminator: 255 becomes "0x000000FF".
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hresult));
  if (message.empty()) return code;
  return std::string(message) + " (" + code + ")";
}

}  // namespace korvo
