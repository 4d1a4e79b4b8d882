#include "shell/facilities/deep_link.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "shell/headless/test_app.hpp"
#include "support.hpp"

namespace {

using namespace shell;
using namespace facilities_test;

// Returns the file's inode number, or 0 if stat fails. An unchanged inode shows the file was left
// in place rather than replaced by a new one.
ino_t inode(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST(DesktopEntry, ExecArgumentQuotesOnlyWhatNeedsIt) {
  // In these cases a path with a space, tab, double quote, apostrophe, backslash, $ or ` is
  // quoted. Inside the quotes a double quote, backslash, $ and ` each get a backslash. The value
  // is then escaped again as a desktop string, which doubles every backslash, so a double quote
  // ends up as two backslashes and a quote and a backslash as four. A % is doubled without
  // quoting, and a tab becomes the escape \t.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/korvo-staging", "/usr/bin/korvo-staging"},
      {"/opt/Korvo Staging/korvo", "\"/opt/Korvo Staging/korvo\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},
      {"/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/100%/run", "/opt/100%%/run"},
      {"/opt/it's", "\"/opt/it's\""},
      {"/opt/a\tb", "\"/opt/a\\tb\""},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(desktop_exec_argument(path), exec) << path;
}

TEST(DesktopEntry, HandlerEntryText) {
  // The Exec line appends %u after the program. Each scheme is listed as an x-scheme-handler MIME
  // type ending in ';'.
  EXPECT_EQ(handler_desktop_entry("Korvo Staging", "/opt/korvo/korvo-staging", {"korvo-staging"}),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Korvo Staging\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/korvo-staging;\n"
            "Exec=/opt/korvo/korvo-staging %u\n");
  EXPECT_EQ(desktop_string_value(" lead\\and\nnew"), "\\slead\\\\and\\nnew");
}

// Builds root/0a1b/korvo-staging and an empty build 2c3d, then points root/current at each in
// turn. A relative or absolute link to the program's own build gives current/korvo-staging. No
// link, a link to 2c3d, or a real directory all leave the program path.
TEST(DesktopEntry, HandlerStartsTheCurrentBuildOfAnInstall) {
  TempDir dir;
  const auto root = dir.path() / "lib" / "korvo-staging";
  const auto program = root / "0a1b" / "korvo-staging";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::create_directories(root / "2c3d");
  write_text(program, "");
  const auto current = root / "current";

  EXPECT_EQ(handler_executable(program), program) << "no current link";
  std::filesystem::create_symlink("0a1b", current);
  EXPECT_EQ(handler_executable(program), current / "korvo-staging");
  std::filesystem::remove(current);
  std::filesystem::create_symlink("2c3d", current);
  EXPECT_EQ(handler_executable(program), program) << "current names another build";
  std::filesystem::remove(current);
  std::filesystem::create_symlink(root / "0a1b", current);
  EXPECT_EQ(handler_executable(program), current / "korvo-staging") << "an absolute link";
  std::filesystem::remove(current);
  std::filesystem::create_directory(current);
  EXPECT_EQ(handler_executable(program), program) << "a directory, not a link";
}

// Only keys under [Default Applications] count as ours, and they match even with spaces around
// '='. All copies collapse into one rewritten line at the place of the first. A missing group is
// appended after a blank line, and a new key goes at the end of the existing group, before the
// blank line of the next one. Comments and foreign lines stay, and a missing final newline is
// added.
TEST(MimeApps, MergeKeepsForeignEntriesAndRewritesOurs) {
  const std::vector<std::pair<std::string, std::string>> ours = {
      {"x-scheme-handler/korvo-staging", "id-handler.desktop"}};
  struct Case {
    const char* what;
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"no file", "",
       "[Default Applications]\nx-scheme-handler/korvo-staging=id-handler.desktop\n"},
      {"another group only", "[Added Associations]\ntext/plain=editor.desktop;\n",
       "[Added Associations]\ntext/plain=editor.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/korvo-staging=id-handler.desktop\n"},
      {"foreign defaults, then another group",
       "# mine\n[Default Applications]\nx-scheme-handler/https=browser.desktop\n\n"
       "[Added Associations]\nimage/png=viewer.desktop;\n",
       "# mine\n[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
       "x-scheme-handler/korvo-staging=id-handler.desktop\n\n"
       "[Added Associations]\nimage/png=viewer.desktop;\n"},
      {"ours present, doubled and out of date",
       "[Default Applications]\nx-scheme-handler/korvo-staging = old.desktop;\n"
       "text/html=browser.desktop\nx-scheme-handler/korvo-staging=older.desktop\n",
       "[Default Applications]\nx-scheme-handler/korvo-staging=id-handler.desktop\n"
       "text/html=browser.desktop\n"},
      {"our key under another group is not ours",
       "[Added Associations]\nx-scheme-handler/korvo-staging=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/korvo-staging=other.desktop;\n\n"
       "[Default Applications]\nx-scheme-handler/korvo-staging=id-handler.desktop\n"},
      {"no final line break", "[Default Applications]\ntext/html=browser.desktop",
       "[Default Applications]\ntext/html=browser.desktop\n"
       "x-scheme-handler/korvo-staging=id-handler.desktop\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_mimeapps_defaults(c.before, ours), c.after) << c.what;
}

// A link is taken from exactly one argument after the program name whose scheme is configured,
// compared regardless of case; the upper-case scheme comes back lower-case. A foreign scheme, two
// links, a bare scheme name, text with no scheme, no arguments and an empty list all give nullopt.
TEST(LaunchDeepLink, OnlyExactlyOneUrlOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"korvo-staging"};
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/bin/korvo", "korvo-staging://auth?code=1"}, "korvo-staging://auth?code=1"},
      {{"/bin/korvo", "KORVO-STAGING://notification"}, "korvo-staging://notification"},
      {{"/bin/korvo", "https://staging.korvo.example/"}, std::nullopt},
      {{"/bin/korvo", "korvo-staging://a", "korvo-staging://b"}, std::nullopt},
      {{"/bin/korvo", "korvo-staging"}, std::nullopt},
      {{"/bin/korvo", "notification?path=x"}, std::nullopt},
      {{"/bin/korvo"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch_deep_link(c.args, schemes), c.link) << c.args.size();
  }
}

// Each test gets a fresh temporary directory with both XDG variables pointing into it. Members are
// built in declared order, so dir exists before its paths are taken.
class DeepLinkFacilityTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};

  // Copies the test context and grants plugin:deep-link|get_current so the page may call it. It
  // then starts a headless app with the given arguments, the facility and one main window on the
  // local page. On a failed start it records a test failure and returns null.
  std::unique_ptr<headless::TestApp> start(std::vector<std::string> args) {
    auto ctx = context();
    grant(ctx.access.table, {"plugin:deep-link|get_current"});
    auto app = headless::TestApp::start([args, ctx](BackendFactory backend) {
      AppBuilder builder;
      builder.args(args);
      builder.facility(std::make_unique<DeepLinkFacility>());
      builder.setup([](const AppHandle& app) {
        return app.create_window({.label = "main", .url = kLocalPage});
      });
      return builder.build(ctx, std::move(backend));
    });
    EXPECT_TRUE(app.has_value());
    return app ? std::move(*app) : nullptr;
  }
};

TEST_F(DeepLinkFacilityTest, RegistersTheSchemeAndKeepsForeignDefaults) {
  const auto mimeapps = dir.path() / "config" / "mimeapps.list";
  write_text(mimeapps,
             "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
             "x-scheme-handler/korvo-test=stale.desktop\n");
  auto app = start({"/bin/korvo"});
  auto* facility = app->handle().facility<DeepLinkFacility>();
  ASSERT_NE(facility, nullptr);
  // register_schemes is called directly, and an empty Outcome means success.
  ASSERT_EQ(facility->register_schemes(app->handle()), Outcome());

  auto exe = app->handle().executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(
      read_text(dir.path() / "data" / "applications" / "test.korvo.facilities-handler.desktop"),
      handler_desktop_entry("Korvo Test", exe->string(), {"korvo-test"}));
  // The stale korvo-test default is replaced by the handler entry's file name, and the foreign
  // https default stays.
  EXPECT_EQ(read_text(mimeapps),
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
            "x-scheme-handler/korvo-test=test.korvo.facilities-handler.desktop\n");

  // Every start registers again, without piling up entries; files that
  // already hold the registration are left as they are, not replaced.
  const auto entry = dir.path() / "data" / "applications" / "test.korvo.facilities-handler.desktop";
  const auto entry_inode = inode(entry);
  const auto mimeapps_inode = inode(mimeapps);
  ASSERT_EQ(facility->register_schemes(app->handle()), Outcome());
  EXPECT_EQ(read_text(mimeapps),
            "[Default Applications]\nx-scheme-handler/https=browser.desktop\n"
            "x-scheme-handler/korvo-test=test.korvo.facilities-handler.desktop\n");
  EXPECT_EQ(read_text(entry), handler_desktop_entry("Korvo Test", exe->string(), {"korvo-test"}));
  // Unchanged inodes show that both files were left untouched by the second registration.
  EXPECT_EQ(inode(entry), entry_inode);
  EXPECT_EQ(inode(mimeapps), mimeapps_inode);
}

TEST_F(DeepLinkFacilityTest, AStaleRegistrationIsWrittenAgain) {
  const auto mimeapps = dir.path() / "config" / "mimeapps.list";
  const auto entry = dir.path() / "data" / "applications" / "test.korvo.facilities-handler.desktop";
  auto app = start({"/bin/korvo"});
  auto exe = app->handle().executable_path();
  ASSERT_TRUE(exe.has_value());
  // There are three stale states. The first is a foreign handler default with an entry for an
  // older executable path. The second is an empty mimeapps.list with an entry missing its final
  // newline. The third is a foreign group with an entry carrying an extra Hidden line. Each entry
  // must be rewritten to wanted, and mimeapps.list must equal what merge_mimeapps_defaults makes
  // of the old text.
  const std::string wanted = handler_desktop_entry("Korvo Test", exe->string(), {"korvo-test"});
  // What an older build, a user or another program may have left.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[Default Applications]\nx-scheme-handler/korvo-test=other.desktop\n",
       handler_desktop_entry("Korvo Test", "/old/build/korvo", {"korvo-test"})},
      {"", wanted.substr(0, wanted.size() - 1)},
      {"[Added Associations]\ntext/plain=editor.desktop;\n", wanted + "Hidden=true\n"},
  };
  for (const auto& [old_mimeapps, old_entry] : cases) {
    SCOPED_TRACE(old_entry);
    write_text(mimeapps, old_mimeapps);
    write_text(entry, old_entry);
    ASSERT_EQ(app->handle().facility<DeepLinkFacility>()->register_schemes(app->handle()),
              Outcome());
    EXPECT_EQ(read_text(entry), wanted);
    EXPECT_EQ(read_text(mimeapps),
              merge_mimeapps_defaults(old_mimeapps, {{"x-scheme-handler/korvo-test",
                                                      "test.korvo.facilities-handler.desktop"}}));
  }
}

TEST_F(DeepLinkFacilityTest, RegistrationFailureIsReported) {
  // A file where the configuration directory should be.
  write_text(dir.path() / "config", "not a directory");
  auto app = start({"/bin/korvo"});
  // The error text must name mimeapps.list, the file that could not be written under the blocked
  // configuration path.
  auto registered = app->handle().facility<DeepLinkFacility>()->register_schemes(app->handle());
  ASSERT_FALSE(registered.has_value());
  EXPECT_NE(registered.error().find("mimeapps.list"), std::string::npos) << registered.error();
}

TEST_F(DeepLinkFacilityTest, StartUpLinkIsRecordedAndAnswered) {
  auto app = start({"/bin/korvo", "korvo-test://notification?path=%2Fw1%2Fhome"});
  auto* facility = app->handle().facility<DeepLinkFacility>();
  // The start-up link is kept as a one-element list and returned to the page as a JSON array.
  EXPECT_EQ(facility->current(),
            std::vector<std::string>{"korvo-test://notification?path=%2Fw1%2Fhome"});
  EXPECT_EQ(app->call("main", "plugin:deep-link|get_current"),
            Reply(nlohmann::json::array({"korvo-test://notification?path=%2Fw1%2Fhome"})));

  auto plain = start({"/bin/korvo"});
  EXPECT_TRUE(plain->handle().facility<DeepLinkFacility>()->current().empty());
  // Without a start-up link, get_current answers null, not an empty array.
  EXPECT_EQ(plain->call("main", "plugin:deep-link|get_current"), Reply(nullptr));
}

TEST_F(DeepLinkFacilityTest, HandedOverArgumentsRaiseTheNewUrlEvent) {
  auto app = start({"/bin/korvo"});
  std::vector<std::string> payloads;
  std::mutex lock;
  // The listener appends under lock, and the same lock is held while the result is read.
  app->handle().listen("deep-link://new-url", [&](const std::string& payload) {
    std::lock_guard held(lock);
    payloads.push_back(payload);
  });
  auto* facility = app->handle().facility<DeepLinkFacility>();
  // Of the four handed-over argument lists, only the single link of a configured scheme raises the
  // event. No link, two links and a foreign https URL raise nothing. The payload is JSON array
  // text holding the link as given, with its %20 kept.
  facility->handle_cli_args(app->handle(), {"/bin/korvo", "korvo-test://auth?code=a%20b"});
  facility->handle_cli_args(app->handle(), {"/bin/korvo"});
  facility->handle_cli_args(app->handle(), {"/bin/korvo", "korvo-test://a", "korvo-test://b"});
  facility->handle_cli_args(app->handle(), {"/bin/korvo", "https://elsewhere.example/"});
  std::lock_guard held(lock);
  EXPECT_EQ(payloads, std::vector<std::string>{R"(["korvo-test://auth?code=a%20b"])"});
}

}  // namespace
