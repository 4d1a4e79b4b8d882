// Semantic versions (2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>

#include "shell/core/context.hpp"

namespace shell {

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; the build metadata is dropped, as it
// takes no part in precedence.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers first, then a release above its pre-releases, then the
// pre-release identifiers one by one.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

std::string semver_text(const SemVer& version);

}  // namespace shell
