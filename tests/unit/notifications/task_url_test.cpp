/*
 * Pins the task-path grammar and the two URLs built from it. A valid path is exactly `/<ws>/home`
 * or `/<ws>/tasks/<id>`, with ws and id drawn from ASCII letters, digits, `-` and `_`, and with
 * lower-case keywords. `notification_task_url` checks the path before the base, then puts it on
 * the base's origin. `notification_launch_url` percent-encodes the path into a `path` query.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "src/notifications/task_url.hpp"

namespace korvo {
namespace {

TEST(TaskPath, Grammar) {
  struct Case {
    std::string path;
    bool valid;
  };
  // A 500-character workspace still passes. Percent escapes, dots, spaces, non-ASCII bytes,
  // queries, fragments, empty pieces and any piece count other than these two shapes are rejected.
  const Case cases[] = {
      {"/w1/home", true},
      {"/w1/tasks/t1", true},
      {"/A-z_9/tasks/t-2_X", true},
      {"/" + std::string(500, 'a') + "/home", true},
      {"", false},
      {"w1/home", false},
      {"/w1/home/", false},
      {"/w1//tasks/t1", false},
      {"/w1/Home", false},
      {"/w1/TASKS/t1", false},
      {"/w 1/home", false},
      {"/w1/tasks/t1/x", false},
      {"/w1/tasks/", false},
      {"/w1/tasks", false},
      {"//home", false},
      {"/w1/other", false},
      {"/w%31/home", false},
      {"/w1/home?x=1", false},
      {"/w1/home#x", false},
      {"/w\xc3\xa9/home", false},
      {"/w.1/home", false},
      {"/", false},
      // A piece before a valid shape.
      {"x/w1/home", false},
      {"x/w1/tasks/t1", false},
      {"/x/w1/home", false},
      {"/x/w1/tasks/t1", false},
      {"//w1/home", false},
      {"//w1/tasks/t1", false},
      // Every count of pieces around the valid three and four.
      {"w1", false},
      {"/w1", false},
      {"/home", false},
      {"w1/tasks/t1", false},
      {"/w1/home/t1", false},
      {"/w1/tasks/t1/home", false},
      {"/w1/tasks/t1/tasks/t2", false},
      {"/w1/home/w2/home", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_task_path(c.path), c.valid) << c.path;
}

TEST(TaskUrl, ResolvedAgainstTheBase) {
  struct Case {
    std::string base;
    std::string path;
    std::string expected;  // the href, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"https://staging.korvo.example", "/w1/home", "https://staging.korvo.example/w1/home", true},
      {"https://h.example/app", "/w1/home", "https://h.example/w1/home", true},
      {"https://h.example:8443/app?q=1#f", "/w1/tasks/t1", "https://h.example:8443/w1/tasks/t1",
       true},
      {"https://h.example", "/w1/home/", "invalid notification task path", false},
      // Never a path under the base's own.
      {"https://h.example/app", "x/w1/tasks/t1", "invalid notification task path", false},
      {"https://h.example/app", "x/w1/home", "invalid notification task path", false},
      // The path is checked before the base is looked at.
      {"not a url", "bad", "invalid notification task path", false},
      {"not a url", "/w1/home", "relative URL without a base", false},
      {"https://", "/w1/home", "empty host", false},
  };
  for (const Case& c : cases) {
    auto task = notification_task_url(c.base, c.path);
    ASSERT_EQ(task.has_value(), c.ok) << c.base << " " << c.path;
    // On success the href is compared; on failure, the error text.
    EXPECT_EQ(c.ok ? task->href() : task.error(), c.expected);
  }
}

TEST(LaunchUrl, EncodesTheTaskPath) {
  // Without a path there is no query at all, and each `/` becomes `%2F`.
  EXPECT_EQ(notification_launch_url(std::nullopt), "korvo-staging://notification");
  EXPECT_EQ(notification_launch_url("/w1/home"), "korvo-staging://notification?path=%2Fw1%2Fhome");
  EXPECT_EQ(notification_launch_url("/w1/tasks/t-2"),
            "korvo-staging://notification?path=%2Fw1%2Ftasks%2Ft-2");
  EXPECT_EQ(NOTIFICATION_SCHEME.size(), 13u);
}

}  // namespace
}  // namespace korvo
