/*
 * Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" text into a SemVer, orders two SemVer values and prints
 * one back. parse_semver takes off the build metadata after the first '+', then the pre-release
 * after the first '-' of what remains, then needs exactly three dotted numbers. split_dots,
 * is_digits and parse_number do the checks for every piece. compare_semver splits the stored
 * pre-release text again and relies on parse_semver having refused numeric identifiers with
 * leading zeros.
 */
#include "shell/facilities/updater/updater_version.hpp"

#include <charconv>
#include <optional>
#include <vector>

namespace shell {
namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// "0" passes but "01" does not; a value past the range of std::uint64_t makes from_chars fail, so
// that is refused too.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty text gives one empty part, and "1..2" or "1.2." give empty parts, which every caller then
// refuses.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  const auto invalid = [&] {
    return std::unexpected("\"" + std::string(text) + "\" is not a semantic version");
  };
  std::string_view rest = text;
  // Each dotted build identifier is checked and then dropped; nothing of it reaches the SemVer.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto part : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(part)) return invalid();
    }
    rest = rest.substr(0, plus);
  }
  SemVer version;
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = rest.substr(dash + 1);
    for (auto part : split_dots(pre)) {
      // A numeric pre-release identifier must also pass parse_number: "rc.01" and an identifier
      // past the std::uint64_t range are refused, while "rc-01" passes as alphanumeric.
      if (!is_identifier(part) || (is_digits(part) && !parse_number(part))) return invalid();
    }
    version.pre = std::string(pre);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return invalid();
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return invalid();
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With 1.0.0 against 1.0.0-rc, true <=> false gives greater, so the release ranks above its
  // pre-release; two empty pre-releases compare equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  const auto left = split_dots(a.pre);
  const auto right = split_dots(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    const bool left_numeric = is_digits(left[i]);
    const bool right_numeric = is_digits(right[i]);
    if (left_numeric && right_numeric) {
      // Valid numeric identifiers have no leading zeros: longer is larger.
      if (auto c = left[i].size() <=> right[i].size(); c != 0) return c;
      // At equal length, comparing the digit text character by character gives the same result as
      // comparing the numbers.
      if (auto c = left[i].compare(right[i]) <=> 0; c != 0) return c;
    } else if (left_numeric != right_numeric) {
      // A numeric identifier ranks below an alphanumeric one, so "1" < "alpha".
      return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = left[i].compare(right[i]) <=> 0; c != 0) {
      return c;
    }
  }
  // All shared identifiers were equal, so the one with more ranks higher: "alpha" < "alpha.1".
  return left.size() <=> right.size();
}

std::string semver_text(const SemVer& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre.empty()) text += "-" + version.pre;
  return text;
}

}  // namespace shell
