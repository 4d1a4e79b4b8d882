/*
 * Startup tests run the whole program against a headless backend in a temporary home. They check
 * the registered states and the order of facilities, the main window's parameters, the tray, and
 * the URL-scheme entry in mimeapps.list. They also cover deep links given at launch, setup
 * failures that end the loop with the failing step's text, and build failures. The last test
 * checks that a second launch hands its link to the running instance and exits with 0.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "config/deployment.hpp"
#include "shell/core/app_core.hpp"
#include "src/lib/auth_state.hpp"
#include "src/lib/windows.hpp"
#include "src/local_runner/state.hpp"
#include "src/local_tray/state.hpp"
#include "tests/fixtures/program_app.hpp"

namespace korvo {
namespace {

using testing::start_program;
using testing::TempHome;

// The deployment's web origin, against which window URLs are compared.
std::string origin() { return std::string(deployment::web_origin()); }

TEST(Startup, RegistersStatesAndFacilitiesInOrder) {
  TempHome home;
  auto app = start_program();
  ASSERT_TRUE(app) << app.error().message;
  const auto& handle = (*app)->handle();
  EXPECT_NE(handle.try_state<AuthState>(), nullptr);
  EXPECT_NE(handle.try_state<LocalRunnerState>(), nullptr);
  EXPECT_NE(handle.try_state<LocalTrayState>(), nullptr);
  std::vector<std::string> names;
  // Facility names must appear in exactly this order.
  for (const auto& facility : handle.core()->facilities) names.emplace_back(facility->name());
  EXPECT_EQ(names, (std::vector<std::string>{"single-instance", "window-state", "updater",
                                             "deep-link", "opener", "notification"}));
}

TEST(Startup, OpensTheMainWindowBuildsTheTrayAndRegistersTheScheme) {
  TempHome home;
  auto app = start_program();
  ASSERT_TRUE(app) << app.error().message;
  auto& backend = (*app)->backend();
  auto main = backend.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url, origin() + "/desktop");
  // The only navigation is the initial /desktop load, so no deep link was acted on.
  EXPECT_EQ(main->navigations.size(), 1u) << "no deep link was handled";
  EXPECT_EQ(main->params.title, "Korvo Staging");
  EXPECT_EQ(main->params.width, 1280);
  EXPECT_EQ(main->params.height, 820);
  EXPECT_EQ(main->params.min_width, 900);
  EXPECT_EQ(main->params.min_height, 600);
  EXPECT_EQ(main->params.user_agent, DESKTOP_USER_AGENT);
  EXPECT_TRUE(backend.tray("korvo-local"));
  // The scheme registration is looked for in the temporary home's config/mimeapps.list.
  std::ifstream mimeapps(home.root() / "config" / "mimeapps.list");
  std::string text((std::istreambuf_iterator<char>(mimeapps)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("x-scheme-handler/korvo-staging="), std::string::npos) << text;
}

// The notification link's percent-encoded path %2Fw1%2Fhome decodes to /w1/home, which is
// navigated to after /desktop.
TEST(Startup, ReplaysAToastLinkOnceTheMainWindowExists) {
  TempHome home;
  auto app =
      start_program({"/usr/bin/korvo-staging", "korvo-staging://notification?path=%2Fw1%2Fhome"});
  ASSERT_TRUE(app) << app.error().message;
  auto main = (*app)->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->navigations,
            (std::vector<std::string>{origin() + "/desktop", origin() + "/w1/home"}));
}

// An auth link given at launch leaves the main window at /desktop alone.
TEST(Startup, IgnoresASignInLinkAtStartup) {
  TempHome home;
  auto app = start_program({"/usr/bin/korvo-staging", "korvo-staging://auth?code=abc"});
  ASSERT_TRUE(app) << app.error().message;
  auto main = (*app)->backend().window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->navigations, (std::vector<std::string>{origin() + "/desktop"}));
}

TEST(Startup, SetupFailuresEndTheLoopWithTheFailingStepsText) {
  struct Case {
    std::string name;
    std::optional<std::string> base_url;
    std::string fault;
    std::string expected;
  };
  // Two cases break the base URL through KORVO_DESKTOP_URL, and two make a backend call fail with
  // "no display". The program still starts, but its loop ends with that text as the error.
  std::vector<Case> cases = {
      {"base url without a scheme", "staging.korvo.example", "", "relative URL without a base"},
      {"base url with a broken IPv6 host", "http://[1::", "", "invalid IPv6 address"},
      {"window refused", std::nullopt, "create_window", "no display"},
      {"tray refused", std::nullopt, "create_tray", "no display"},
  };
  for (const auto& c : cases) {
    TempHome home;
    if (c.base_url) setenv("KORVO_DESKTOP_URL", c.base_url->c_str(), 1);
    auto app = start_program({"/usr/bin/korvo-staging"},
                             {.before_run = [&](shell::headless::HeadlessBackend& backend) {
                               if (!c.fault.empty()) backend.fail(c.fault, "no display");
                             }});
    // Setup faults surface from wait_for_end, not from start_program.
    ASSERT_TRUE(app) << c.name;
    auto ended = (*app)->wait_for_end();
    ASSERT_TRUE(ended) << c.name;
    EXPECT_EQ(*ended, std::unexpected(c.expected)) << c.name;
  }
}

TEST(Startup, BuildFailureNamesTheApp) {
  TempHome home;
  // The backend factory fails, so building fails with the factory's text behind a fixed prefix and
  // carries no exit code.
  auto built = build_app({"/usr/bin/korvo-staging"},
                         []() -> std::expected<std::unique_ptr<shell::Backend>, std::string> {
                           return std::unexpected("cannot open display");
                         });
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "error while building the Korvo desktop app: cannot open display");
  EXPECT_FALSE(built.error().end_with_code);
}

TEST(Startup, SecondLaunchHandsOverAndEndsWithZero) {
  TempHome home;
  auto first = start_program();
  ASSERT_TRUE(first) << first.error().message;
  auto& backend = (*first)->backend();
  // The first instance's main window is hidden, minimized and unfocused, so the handover must undo
  // all three.
  backend.set_window_state("main", [](shell::headless::WindowRecord& w) {
    w.visible = false;
    w.minimized = true;
    w.focused = false;
  });

  auto second =
      start_program({"/usr/bin/korvo-staging", "korvo-staging://notification?path=%2Fw1%2Fhome"});
  // The second launch does not start. It ends with code 0 and passes its link to the first
  // instance.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().end_with_code, 0);

  // The first instance shows, restores and focuses its main window and navigates it to the link's
  // decoded path, opening no second window.
  EXPECT_TRUE((*first)->wait_until([&] {
    auto main = backend.window("main");
    return main && main->visible && !main->minimized && main->focused &&
           main->url == origin() + "/w1/home";
  }));
  EXPECT_EQ(backend.window_labels().size(), 1u) << "no second window";
}

}  // namespace
}  // namespace korvo
