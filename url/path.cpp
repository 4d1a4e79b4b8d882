// Path segment rules shared by the parser's states.
#include "url/internal.hpp"
#include "url/url.hpp"

namespace url::detail {
namespace {

// Only the first argument is folded to lower case, so the second must already be lower case.
bool iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != lower[i]) return false;
  return true;
}

}  // namespace

// "C:" always passes, "C|" only when normalized is false, and any length but two fails.
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::string_view s) {
  // The first two bytes must form a drive letter, and then the string must end or go on with '/',
  // '\\', '?' or '#', so "c:/x" qualifies and "c:x" does not.
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  // Escapes match in any case, so "%2E%2e" is also a double dot.
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

void shorten_path(Url& u) {
  // A file URL whose only segment is a normalized drive letter such as "C:" keeps it, so ".."
  // cannot climb above the drive.
  if (u.scheme == "file" && u.path.size() == 1 && is_windows_drive_letter(u.path[0], true)) return;
  // An empty path is left as it is.
  if (!u.path.empty()) u.path.pop_back();
}

}  // namespace url::detail
