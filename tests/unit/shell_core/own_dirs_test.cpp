/*
 * Tests local_data_dir and local_cache_dir under varied XDG_DATA_HOME, XDG_CACHE_HOME and HOME. An
 * absolute XDG value has the bundle identifier appended directly, and a missing, relative or empty
 * XDG value falls back to HOME's .local/share and .cache. Without an absolute HOME the result is
 * the error "unknown path".
 */
#include <gtest/gtest.h>

#include "shell/core/app_handle.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace shell {
namespace {

using korvo::testing::ScopedEnv;
using Dir = std::expected<std::filesystem::path, std::string>;

struct OwnDirCase {
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  Dir data;
  Dir cache;
};

TEST(OwnDirs, DataAndCacheFoldersAreNamedByTheBundleIdentifier) {
  AppSettings settings;
  settings.bundle_identifier = "example.bundle";
  const OwnDirCase cases[] = {
      {"/x", "/h", "/x/example.bundle", "/x/example.bundle"},
      {std::nullopt, "/h", "/h/.local/share/example.bundle", "/h/.cache/example.bundle"},
      // Relative values are not the layout's; HOME stands in for them.
      {"rel", "/h", "/h/.local/share/example.bundle", "/h/.cache/example.bundle"},
      {"", "/h", "/h/.local/share/example.bundle", "/h/.cache/example.bundle"},
      {std::nullopt, std::nullopt, std::unexpected("unknown path"),
       std::unexpected("unknown path")},
      {"rel", "also-rel", std::unexpected("unknown path"), std::unexpected("unknown path")},
  };
  for (const auto& c : cases) {
    // Both XDG variables take the same value in each case, so data and cache are checked under one
    // environment.
    ScopedEnv env{{"XDG_DATA_HOME", c.xdg}, {"XDG_CACHE_HOME", c.xdg}, {"HOME", c.home}};
    EXPECT_EQ(local_data_dir(settings), c.data)
        << c.xdg.value_or("-") << " " << c.home.value_or("-");
    EXPECT_EQ(local_cache_dir(settings), c.cache)
        << c.xdg.value_or("-") << " " << c.home.value_or("-");
  }
}

}  // namespace
}  // namespace shell
