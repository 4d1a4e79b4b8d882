// Temporary directories, environment overrides and a small application
// context for the facility tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/core/context.hpp"
#include "tests/fixtures/scoped_env.hpp"

namespace facilities_test {

using korvo::testing::ScopedEnv;
using korvo::testing::TempDir;

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline constexpr const char* kWebOrigin = "https://staging.korvo.example";
inline constexpr const char* kLocalPage = "korvo-app://localhost/";

// Grants `keys` to window "main" on the local page and on the web-app
// origin, as the real table does for the keys used here.
inline void grant(shell::AccessTable& table, std::initializer_list<const char*> keys,
                  std::optional<std::uint64_t> scope = std::nullopt) {
  for (const char* key : keys) {
    auto& entries = table.allowed[key];
    entries.push_back({.windows = {"main"}, .context = {.local = true}});
    entries.push_back(
        {.scope_id = scope, .windows = {"main"}, .context = {.local = false, .url = kWebOrigin}});
  }
}

inline shell::AppContext context(const std::string& bundle_identifier = "test.korvo.facilities") {
  shell::AppContext context;
  context.settings.product_name = "Korvo Test";
  context.settings.bundle_identifier = bundle_identifier;
  context.package.name = "Korvo Test";
  context.package.version = {.major = 1, .minor = 2, .patch = 3};
  context.settings.plugin_settings["deep-link"] = {{"desktop", {{"schemes", {"korvo-test"}}}}};
  return context;
}

}  // namespace facilities_test
