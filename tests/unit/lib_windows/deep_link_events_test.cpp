/*
 * Tests the three ways deep links reach the app: a JSON array payload on the deep-link event, the
 * arguments of a second launch, and the links the process was started with. SetUp stores a pending
 * verifier before each test. A sign-in link that is acted on spends that verifier and navigates
 * the main window to a session address. A payload that is ignored leaves the verifier armed and
 * adds no navigation.
 */
#include <gtest/gtest.h>

#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

// Same 64-character length as the verifiers the sign-in command generates.
const std::string VERIFIER(64, '7');

class DeepLinkEvents : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    arm();
  }
  void arm() {
    std::lock_guard lock(auth().lock);
    auth().pending_verifier = VERIFIER;
  }
  bool armed() {
    std::lock_guard lock(auth().lock);
    return auth().pending_verifier.has_value();
  }
  // Counts navigations after the first, which is the start page loaded when the main window is
  // created.
  std::size_t main_navigations() { return window("main")->navigations.size() - 1; }
  void event(const std::string& payload) {
    // Emitted on the event loop, so the listener registered by the fixture's set-up hook receives
    // it as it would from the backend.
    on_loop([&] { handle().emit("deep-link://new-url", payload); });
  }
  void second_launch(std::vector<std::string> args) {
    // Hands the second-instance handler the new process's argument list and working directory.
    on_loop([&] { on_second_instance(handle(), args, "/home/u"); });
  }
};

TEST_F(DeepLinkEvents, EveryUrlOfTheArrayInOrder) {
  // Whitespace after the array is accepted. The auth link spends the verifier, and the
  // notification link's path is percent-decoded and appended to the base, giving navigations 1 and
  // 2 in array order.
  event(R"(["korvo-staging://auth?code=1", "korvo-staging://notification?path=%2Fw1%2Fhome"])"
        "  \n");
  auto main = window("main");
  ASSERT_EQ(main->navigations.size(), 3u);
  EXPECT_EQ(main->navigations[1],
            std::string(BASE) + "/api/desktop-auth/session?code=1&verifier=" + VERIFIER);
  EXPECT_EQ(main->navigations[2], std::string(BASE) + "/w1/home");
}

TEST_F(DeepLinkEvents, APayloadThatIsNotAnArrayOfUrlsIsIgnoredWhole) {
  // A bare string, an object, an array holding a non-string or a non-URL, trailing text, truncated
  // JSON and an empty payload must each leave the verifier armed. A valid first URL is not acted
  // on when any other part of the payload fails.
  for (std::string payload : {
           R"("korvo-staging://auth?code=1")",
           R"({"url": "korvo-staging://auth?code=1"})",
           R"(["korvo-staging://auth?code=1", 2])",
           R"(["korvo-staging://auth?code=1", "no url"])",
           R"(["korvo-staging://auth?code=1"] x)",
           R"(["korvo-staging://auth?code=1")",
           "",
       }) {
    event(payload);
    EXPECT_TRUE(armed()) << payload;
  }
  EXPECT_EQ(main_navigations(), 0u);
}

TEST_F(DeepLinkEvents, ASecondLaunchHandsItsLinkOverAndShowsTheMainWindow) {
  hide_main();
  // The first argument is the program path, and the single link after it is the one handled.
  second_launch({"/opt/korvo/korvo-staging", "korvo-staging://auth?code=1"});
  EXPECT_EQ(main_navigations(), 1u);
  EXPECT_FALSE(armed());
  EXPECT_TRUE(main_shown());
}

TEST_F(DeepLinkEvents, ASecondLaunchWithoutOneLinkOnlyShowsTheMainWindow) {
  // Covers no link, a link followed by an extra argument, and an https link outside the app's
  // scheme. Each of these only raises the main window.
  const std::vector<std::string> launches[] = {
      {"/opt/korvo/korvo-staging"},
      {"/opt/korvo/korvo-staging", "korvo-staging://auth?code=1", "extra"},
      {"/opt/korvo/korvo-staging", "https://staging.korvo.example/x?code=1"},
  };
  for (const auto& args : launches) {
    hide_main();
    second_launch(args);
    EXPECT_TRUE(main_shown()) << args.size();
  }
  EXPECT_TRUE(armed());
  EXPECT_EQ(main_navigations(), 0u);
}

// Links the process was started with, replayed by the set-up hook.
TEST_F(DeepLinkEvents, ASignInLinkAtStartUpFindsNoVerifier) {
  // start builds a new app with fresh sign-in state, so the verifier armed by SetUp is gone and
  // the replayed sign-in link leaves the main window on its start page.
  start({"/opt/korvo/korvo-staging", "korvo-staging://auth?code=1"});
  EXPECT_EQ(window("main")->navigations, std::vector<std::string>{std::string(BASE) + "/desktop"});
}

TEST_F(DeepLinkEvents, AToastLinkAtStartUpActsOnceTheMainWindowExists) {
  start({"/opt/korvo/korvo-staging", "korvo-staging://notification?path=%2Fw1%2Ftasks%2Ft1"});
  // The toast link is replayed during set-up, so its navigation is awaited with BOUND as the limit
  // rather than checked at once.
  ASSERT_TRUE(backend().wait_until(
      [&] { return window("main")->url == std::string(BASE) + "/w1/tasks/t1"; }, BOUND));
  EXPECT_TRUE(main_shown());
}

}  // namespace
}  // namespace korvo::test
