/*
 * Reads an update archive held in memory as ustar and checks that both of its members come from
 * the same build. read_update_archive walks the 512-byte headers, checking magic, checksum, name,
 * type and size, keeps a span for each of the two expected members and requires the closing zero
 * blocks. find_build_identity then scans each member for every marker, parse_build_identity
 * validates the text after it, and the two identities must be equal. The returned spans point into
 * the caller's bytes and last only as long as they do.
 */
#include "shell/facilities/updater/updater_archive.hpp"

#include <algorithm>
#include <optional>

namespace shell {
namespace {

constexpr std::size_t BLOCK = 512;

// Includes '+', which joins version and build id; the identity scan stops at the first byte
// outside this set.
bool identity_char(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' ||
         c == '+' || c == '-' || c == '_';
}

// Without '+', so a second '+' lands in the build id and refuses it.
bool build_id_char(char c) { return identity_char(static_cast<std::uint8_t>(c)) && c != '+'; }

bool alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Cut at the first NUL; a field filled to its full width has none and is taken whole, such as a
// 100-character name.
std::string_view field(std::span<const std::uint8_t> header, std::size_t offset,
                       std::size_t length) {
  const auto* start = reinterpret_cast<const char*>(header.data() + offset);
  const std::string_view whole(start, length);
  return whole.substr(0, whole.find('\0'));
}

// An octal field: optional leading blanks, digits, then NUL or blanks.
std::optional<std::uint64_t> octal(std::span<const std::uint8_t> header, std::size_t offset,
                                   std::size_t length) {
  std::size_t i = 0;
  while (i < length && header[offset + i] == ' ') ++i;
  std::uint64_t value = 0;
  std::size_t digits = 0;
  // Most significant digit first: "1750" gives ((1 * 8 + 7) * 8 + 5) * 8 + 0 = 1000.
  for (; i < length && header[offset + i] >= '0' && header[offset + i] <= '7'; ++i, ++digits) {
    value = value * 8 + (header[offset + i] - '0');
  }
  // At most 11 digits keep value below 8^11, so it cannot overflow; a field with no digit is
  // refused.
  if (digits == 0 || digits > 11) return std::nullopt;
  // Only blanks or NULs may follow the digits; an 8 or a letter refuses the field.
  for (; i < length; ++i) {
    if (header[offset + i] != ' ' && header[offset + i] != '\0') return std::nullopt;
  }
  return value;
}

bool zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool checksum_holds(std::span<const std::uint8_t> header) {
  const auto stored = octal(header, 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  // The 8 checksum bytes at 148 to 155 count as spaces (8 * 32 = 256), every other byte at its
  // unsigned value.
  for (std::size_t i = 0; i < BLOCK; ++i) sum += (i >= 148 && i < 156) ? ' ' : header[i];
  return sum == *stored;
}

}  // namespace

std::expected<ArchiveIdentity, std::string> parse_build_identity(std::string_view text) {
  const auto invalid = [&](std::string_view why) {
    return std::unexpected("\"" + std::string(text) + "\" is not a build identity (" +
                           std::string(why) + ")");
  };
  if (text.size() > MAX_BUILD_IDENTITY_BYTES) return invalid("too long");
  const auto plus = text.find('+');
  // Splits at the first '+'; one at position 0 would leave an empty version.
  if (plus == std::string_view::npos || plus == 0) return invalid("expected <version>+<build id>");
  // For example "1.2.0+abc123" gives version "1.2.0" and build id "abc123".
  ArchiveIdentity identity{std::string(text), std::string(text.substr(0, plus)),
                           std::string(text.substr(plus + 1))};
  const std::string_view id = identity.build_id;
  // A leading '.', '-' or '_' is refused, since the first character must be a letter or digit.
  if (id.empty() || id.size() > MAX_BUILD_ID_BYTES || !alphanumeric(id.front()) ||
      !std::all_of(id.begin(), id.end(), build_id_char)) {
    return invalid(
        "its build id must be 1 to 64 letters, digits, '.', '-' or '_', led by a letter "
        "or digit");
  }
  // These names are taken in the install's directory.
  if (id == "current" || id == "current.new" || id.ends_with(".partial")) {
    return invalid("its build id is a reserved name");
  }
  // Refuses any character outside letters, digits, '.', '-' and '_', such as a space.
  if (!std::all_of(identity.version.begin(), identity.version.end(),
                   [](char c) { return build_id_char(c); })) {
    return invalid("its version has characters a version cannot have");
  }
  return identity;
}

std::expected<ArchiveIdentity, std::string> find_build_identity(
    std::span<const std::uint8_t> binary) {
  const std::string_view bytes(reinterpret_cast<const char*>(binary.data()), binary.size());
  std::optional<ArchiveIdentity> found;
  // Restarting one byte past each hit finds every marker, overlapping ones included.
  for (auto at = bytes.find(BUILD_IDENTITY_MARKER); at != std::string_view::npos;
       at = bytes.find(BUILD_IDENTITY_MARKER, at + 1)) {
    const std::size_t start = at + BUILD_IDENTITY_MARKER.size();
    std::size_t end = start;
    // Takes up to MAX_BUILD_IDENTITY_BYTES + 1 characters, so an over-long run reaches the parser
    // and is refused as too long.
    while (end < bytes.size() && end - start <= MAX_BUILD_IDENTITY_BYTES &&
           identity_char(static_cast<std::uint8_t>(bytes[end]))) {
      ++end;
    }
    // A marker followed by no identity character is not counted.
    if (end == start) continue;
    auto identity = parse_build_identity(bytes.substr(start, end - start));
    if (!identity) return std::unexpected(identity.error());
    // Repeats of one identity pass; two different ones refuse the member.
    if (found && *found != *identity) {
      return std::unexpected("it carries two build identities, " + found->text + " and " +
                             identity->text);
    }
    found = std::move(*identity);
  }
  if (!found) return std::unexpected(std::string("it carries no build identity"));
  return *found;
}

std::expected<UpdateArchive, std::string> read_update_archive(std::span<const std::uint8_t> bytes) {
  const auto refuse = [](std::string why) {
    return std::unexpected("the update archive " + std::move(why));
  };
  // Headers and padded members fill whole 512-byte blocks, so any other size is refused at once.
  if (bytes.size() % BLOCK != 0) {
    return refuse("is not a ustar archive (its size is not a multiple of 512 bytes)");
  }
  std::optional<std::span<const std::uint8_t>> executable;
  std::optional<std::span<const std::uint8_t>> module;
  std::size_t offset = 0;
  while (true) {
    // Running out of whole blocks before a zero header means the closing blocks are missing.
    if (bytes.size() - offset < BLOCK) return refuse("ends without its closing blocks");
    const auto header = bytes.subspan(offset, BLOCK);
    // The first all-zero header ends the members and is counted as the first closing block below.
    if (zero(header)) break;
    const std::string at = " (header at byte " + std::to_string(offset) + ")";
    // The magic "ustar" with its NUL at 257 to 262, then the version "00" at 263 and 264.
    if (field(header, 257, 6) != "ustar" || header[262] != '\0' || header[263] != '0' ||
        header[264] != '0') {
      return refuse("is not a ustar archive" + at);
    }
    if (!checksum_holds(header)) return refuse("has a damaged header" + at);
    // A long path keeps its leading part in the prefix field.
    const std::string_view prefix = field(header, 345, 155);
    // A prefix "a" and a name "b" give "a/b".
    const std::string name = prefix.empty()
                                 ? std::string(field(header, 0, 100))
                                 : std::string(prefix) + "/" + std::string(field(header, 0, 100));
    const std::string shown = "\"" + name + "\"";
    std::optional<std::span<const std::uint8_t>>* slot = nullptr;
    // Any other name, a directory included, is refused here before its type flag is read.
    if (name == UPDATE_EXECUTABLE_NAME) {
      slot = &executable;
    } else if (name == UPDATE_MODULE_NAME) {
      slot = &module;
    } else {
      return refuse("has a member " + shown + " besides " + std::string(UPDATE_EXECUTABLE_NAME) +
                    " and " + std::string(UPDATE_MODULE_NAME));
    }
    // The type flag at 156: '0' or NUL mark a regular file.
    if (header[156] != '0' && header[156] != '\0') {
      return refuse("member " + shown + " is not a regular file");
    }
    if (slot->has_value()) return refuse("holds " + shown + " twice");
    const auto size = octal(header, 124, 12);
    if (!size) return refuse("member " + shown + " has a malformed size");
    offset += BLOCK;
    // Rounded up to whole blocks: a size of 1000 takes 1024 bytes, a size of 0 takes none.
    const std::uint64_t padded = (*size + BLOCK - 1) / BLOCK * BLOCK;
    // Compared with what remains after the header, so a member never reaches past the input.
    if (padded > bytes.size() - offset) return refuse("is cut short in member " + shown);
    *slot = bytes.subspan(offset, static_cast<std::size_t>(*size));
    offset += static_cast<std::size_t>(padded);
  }
  // Two zero blocks close it; anything after them must be zero padding.
  if (bytes.size() - offset < 2 * BLOCK) return refuse("ends without its closing blocks");
  // offset sits on the first zero block; at least two blocks must remain, and all of them must be
  // zero.
  if (!zero(bytes.subspan(offset))) return refuse("has data after its end");
  if (!executable) return refuse("has no " + std::string(UPDATE_EXECUTABLE_NAME));
  if (!module) return refuse("has no " + std::string(UPDATE_MODULE_NAME));

  // Each member's identity is found separately, then the two must match.
  auto executable_id = find_build_identity(*executable);
  if (!executable_id) {
    return refuse("member " + std::string(UPDATE_EXECUTABLE_NAME) +
                  " is refused: " + executable_id.error());
  }
  auto module_id = find_build_identity(*module);
  if (!module_id) {
    return refuse("member " + std::string(UPDATE_MODULE_NAME) +
                  " is refused: " + module_id.error());
  }
  if (*executable_id != *module_id) {
    return refuse("pairs two builds: " + std::string(UPDATE_EXECUTABLE_NAME) + " is " +
                  executable_id->text + " but " + std::string(UPDATE_MODULE_NAME) + " is " +
                  module_id->text);
  }
  return UpdateArchive{*executable, *module, std::move(*executable_id)};
}

}  // namespace shell
