/*
 * Tests the desktop sign-in flow. start_desktop_auth stores a fresh 64-hex-digit verifier and
 * opens the login page in the browser with a callback that carries it. A later auth deep link then
 * pairs its code with the pending verifier to form a session address, which is loaded in the main
 * window. The helpers read the verifier back out of the opener's arguments and read or set the
 * pending one under the sign-in state's lock. The tests cover which verifier wins, how the code is
 * re-encoded, which links are ignored, and what each failure leaves behind.
 */
#include <gtest/gtest.h>

#include <regex>

#include "src/lib/commands.hpp"
#include "tests/unit/lib_windows/shell_fixture.hpp"

namespace korvo::test {
namespace {

// Matches a whole login address for the default base and the staging channel. Group 1 captures the
// verifier inside the percent-encoded callback: 64 lowercase hex digits.
const std::regex LOGIN(
    R"(https://staging\.korvo\.example/login\?callbackUrl=%2Fdesktop-auth%3Fc%3D([0-9a-f]{64})%26channel%3Dstaging)");

class DesktopAuth : public ShellFixture {
 protected:
  shell::Reply start_auth() {
    return call_inline("start_desktop_auth",
                       [this](shell::Invoke call) { start_desktop_auth(std::move(call), auth()); });
  }

  // The verifier carried by the n-th login address the browser was given.
  std::string verifier_opened(std::size_t n) {
    // Returns empty when there is no n-th opened target or the target is not a login address, so a
    // later size check fails instead of throwing.
    auto targets = opened_targets();
    std::smatch match;
    if (n >= targets.size() || !std::regex_match(targets[n], match, LOGIN)) return {};
    return match[1];
  }

  std::optional<std::string> pending() {
    // Taken under the lock because commands and links update this state on the event loop.
    std::lock_guard lock(auth().lock);
    return auth().pending_verifier;
  }
  void set_pending(std::optional<std::string> verifier) {
    std::lock_guard lock(auth().lock);
    auth().pending_verifier = std::move(verifier);
  }

  std::vector<std::string> main_navigations() {
    auto navigations = window("main")->navigations;
    // Precondition: the main window exists and already has its start-page navigation.
    navigations.erase(navigations.begin());  // the start page
    return navigations;
  }

  // Builds the expected session address. code_form is the code as it should appear after
  // re-encoding, and the verifier is unchanged.
  static std::string session(const std::string& code_form, const std::string& verifier) {
    return std::string(BASE) + "/api/desktop-auth/session?code=" + code_form +
           "&verifier=" + verifier;
  }
};

TEST_F(DesktopAuth, OpensTheLoginPageWithTheStoredVerifier) {
  ASSERT_EQ(start_auth(), shell::Reply(nullptr));
  std::string verifier = verifier_opened(0);
  ASSERT_EQ(verifier.size(), 64u) << opened_targets().at(0);
  EXPECT_EQ(pending(), verifier);
}

TEST_F(DesktopAuth, TheNewestVerifierCompletesTheSignIn) {
  ASSERT_EQ(start_auth(), shell::Reply(nullptr));
  // Two starts yield two distinct verifiers, and only the second stays pending.
  ASSERT_EQ(start_auth(), shell::Reply(nullptr));
  std::string first = verifier_opened(0);
  std::string second = verifier_opened(1);
  ASSERT_NE(first, second);
  hide_main();

  link("korvo-staging://auth?code=abc");
  EXPECT_EQ(main_navigations(), std::vector<std::string>{session("abc", second)});
  EXPECT_TRUE(main_shown());
  // Completing the sign-in spends the verifier.
  EXPECT_EQ(pending(), std::nullopt);

  // The verifier is spent: a second link changes nothing.
  link("korvo-staging://auth?code=def");
  EXPECT_EQ(main_navigations().size(), 1u);
}

TEST_F(DesktopAuth, TheCodeIsDecodedAndEncodedAgain) {
  struct Case {
    std::string link;
    std::string code_form;
  };
  // Each code is decoded and then form-encoded again. For example, a+b%2Fc%2B decodes to "a b/c+"
  // and encodes back to the same text, while x%7E%20y decodes to "x~ y" and comes back as x%7E+y.
  // Only the first code pair counts, the path and fragment are ignored, and the encoded key co%64e
  // still names code.
  const Case cases[] = {
      {"korvo-staging://auth?code=a+b%2Fc%2B", "a+b%2Fc%2B"},
      {"korvo-staging://auth?code=x%7E%20y", "x%7E+y"},
      {"korvo-staging://auth?code=first&code=second", "first"},
      {"korvo-staging://auth/?state=1&code=c1#frag", "c1"},
      {"korvo-staging://auth/any/path?co%64e=c2", "c2"},
  };
  for (const Case& c : cases) {
    // Re-armed on every round because each handled sign-in link spends it.
    set_pending(std::string(64, 'a'));
    auto before = main_navigations().size();
    link(c.link);
    ASSERT_EQ(main_navigations().size(), before + 1) << c.link;
    EXPECT_EQ(main_navigations().back(), session(c.code_form, std::string(64, 'a'))) << c.link;
  }
}

TEST_F(DesktopAuth, LinksThatAreNotSignInLinksLeaveTheVerifier) {
  const std::string verifier(64, 'b');
  // These links are rejected: an uppercase host, no code, no query, another host, another scheme,
  // and the opaque form without //.
  for (std::string text :
       {"korvo-staging://AUTH?code=1", "korvo-staging://auth?state=1", "korvo-staging://auth",
        "korvo-staging://other?code=1", "https://auth?code=1", "korvo-staging:auth?code=1"}) {
    set_pending(verifier);
    link(text);
    EXPECT_EQ(pending(), verifier) << text;
  }
  EXPECT_TRUE(main_navigations().empty());
  // A later link with a code still completes the sign-in.
  link("korvo-staging://auth?code=ok");
  EXPECT_EQ(main_navigations(), std::vector<std::string>{session("ok", verifier)});
}

TEST_F(DesktopAuth, ASignInLinkWithoutPendingVerifierDoesNothing) {
  hide_main();
  link("korvo-staging://auth?code=1");
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_FALSE(window("main")->visible);
}

TEST_F(DesktopAuth, ASessionAddressThatDoesNotParseSpendsTheVerifier) {
  set_pending(std::string(64, 'c'));
  ::setenv("KORVO_DESKTOP_URL", "not a url", 1);
  hide_main();
  link("korvo-staging://auth?code=1");
  // The verifier is spent even though no session address could be built, and the window is not
  // shown.
  EXPECT_EQ(pending(), std::nullopt);
  EXPECT_TRUE(main_navigations().empty());
  EXPECT_FALSE(window("main")->visible);
}

TEST_F(DesktopAuth, WithoutAMainWindowTheVerifierIsSpent) {
  set_pending(std::string(64, 'd'));
  // close_main first opens a child window so the app keeps running without its main window.
  close_main();
  ASSERT_FALSE(window("main"));
  link("korvo-staging://auth?code=1");
  EXPECT_EQ(pending(), std::nullopt);
}

TEST_F(DesktopAuth, AFailedNavigationIsReportedAndTheWindowStillShown) {
  set_pending(std::string(64, 'e'));
  hide_main();
  // Makes navigation of the main window fail with this message.
  backend().fail("navigate", "load refused", "main");
  testing::internal::CaptureStderr();
  link("korvo-staging://auth?code=1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "failed to navigate to desktop-auth session: load refused\n");
  // The reported error must not include the verifier.
  EXPECT_EQ(err.find(std::string(64, 'e')), std::string::npos);
  EXPECT_TRUE(main_shown());
}

TEST_F(DesktopAuth, ALoginAddressThatDoesNotParseStoresNothing) {
  set_pending(std::string(64, 'f'));
  ::setenv("KORVO_DESKTOP_URL", "no scheme", 1);
  // The base is parsed before any verifier is made, so the old verifier stays and no opener
  // process starts.
  EXPECT_EQ(start_auth(), shell::Reply(std::unexpected("relative URL without a base")));
  EXPECT_EQ(pending(), std::string(64, 'f'));
  EXPECT_TRUE(backend().processes().empty());
}

TEST_F(DesktopAuth, AnOpenerFailureKeepsTheNewVerifierPending) {
  // Every opener process exits with status 3.
  backend().set_process_result([](const std::vector<std::string>&) {
    return shell::ProcessExit{3u, std::nullopt};
  });
  auto reply = start_auth();
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().empty());
  // The new verifier stays pending and still reached the opener's arguments, but the reply's error
  // text leaves it out.
  EXPECT_EQ(pending(), verifier_opened(0));
  EXPECT_EQ(reply.error().find(verifier_opened(0)), std::string::npos);
}

TEST_F(DesktopAuth, TheVerifierIsStoredBeforeTheBrowserOpens) {
  std::optional<std::string> stored_when_opened;
  backend().set_process_result([&](const std::vector<std::string>&) {
    // Runs at the moment the opener process starts and captures what is pending then.
    stored_when_opened = pending();
    return shell::ProcessExit{0u, std::nullopt};
  });
  ASSERT_EQ(start_auth(), shell::Reply(nullptr));
  EXPECT_EQ(stored_when_opened, verifier_opened(0));
}

TEST_F(DesktopAuth, TheLoginUrlFollowsTheBaseUrl) {
  ::setenv("KORVO_DESKTOP_URL", "  https://h.example:8443/app//  ", 1);
  ASSERT_EQ(start_auth(), shell::Reply(nullptr));
  auto target = opened_targets().at(0);
  EXPECT_TRUE(
      target.starts_with("https://h.example:8443/app/login?callbackUrl=%2Fdesktop-auth%3Fc%3D"))
      << target;
}

}  // namespace
}  // namespace korvo::test
