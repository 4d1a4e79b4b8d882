// The Linux update file: one uncompressed ustar archive holding exactly the
// executable and the backend module of one build, as made from a build's
// directory by `tar --format=ustar -cf update.tar korvo-staging libshell_gtk.so`
// and then signed with minisign.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view UPDATE_EXECUTABLE_NAME = "korvo-staging";
inline constexpr std::string_view UPDATE_MODULE_NAME = "libshell_gtk.so";

// Both binaries embed this text followed by their identity ("0.0.14+<id>"),
// ended by any byte that cannot be part of one.
inline constexpr std::string_view BUILD_IDENTITY_MARKER = "KORVO_BUILD_IDENTITY=";
inline constexpr std::size_t MAX_BUILD_IDENTITY_BYTES = 128;
inline constexpr std::size_t MAX_BUILD_ID_BYTES = 64;

struct ArchiveIdentity {
  std::string text;  // "<version>+<build id>"
  std::string version;
  std::string build_id;  // also the name of the build's directory
  friend bool operator==(const ArchiveIdentity&, const ArchiveIdentity&) = default;
};

std::expected<ArchiveIdentity, std::string> parse_build_identity(std::string_view text);

// The identity a binary embeds. Marker occurrences without an identity after
// them (the search text itself) are skipped; two different ones are refused.
std::expected<ArchiveIdentity, std::string> find_build_identity(
    std::span<const std::uint8_t> binary);

struct UpdateArchive {
  // Views into the archive's bytes.
  std::span<const std::uint8_t> executable;
  std::span<const std::uint8_t> module;
  ArchiveIdentity identity;
};

// Checks the layout, both members and that they are one build. Nothing of a
// member's header but its name, type and size is used.
std::expected<UpdateArchive, std::string> read_update_archive(std::span<const std::uint8_t> bytes);

}  // namespace shell
