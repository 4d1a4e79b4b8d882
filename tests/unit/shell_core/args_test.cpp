/*
 * Tests the shell::args helpers that read named arguments from an Invoke. The checks cover the
 * exact error texts those helpers build and how describe_value renders JSON values within them.
 * call_with builds a bare Invoke for window "main" whose reply callback does nothing. Each test
 * passes it arguments of a chosen shape, or a bytes payload.
 */
#include <gtest/gtest.h>

#include "shell/core/args.hpp"
#include "shell/core/invoke.hpp"

namespace shell::args {
namespace {

// The AppHandle is built from nullptr and the reply callback discards its reply, so only argument
// reading can be tested this way.
Invoke call_with(nlohmann::json args, bool bytes = false, std::string command = "open_external") {
  return Invoke(AppHandle(nullptr), std::move(command), std::move(args), bytes, "main", "main", {},
                {}, [](Reply) {});
}

// Floats always show a decimal part (2.0 gives "floating point `2.0`"), strings are quoted with
// their quotes escaped, and arrays and objects are named only by kind.
TEST(Args, DescribesValuesAsAJsonReaderDoes) {
  struct Case {
    nlohmann::json value;
    std::string text;
  };
  std::vector<Case> cases = {
      {nullptr, "null"},
      {true, "boolean `true`"},
      {42, "integer `42`"},
      {-7, "integer `-7`"},
      {1.5, "floating point `1.5`"},
      {2.0, "floating point `2.0`"},
      {"x\"y", "string \"x\\\"y\""},
      {nlohmann::json::array({1}), "sequence"},
      {nlohmann::json{{"a", 1}}, "map"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_value(c.value), c.text) << c.value.dump();
}

// Each failure starts "invalid args `<key>` for command `<command>`: " and goes on with the
// specific reason.
TEST(Args, SlotFailuresCarryTheExactTexts) {
  EXPECT_EQ(required_string(call_with({{"url", 42}}), "url").error(),
            "invalid args `url` for command `open_external`: invalid type: integer `42`, expected "
            "a string");
  EXPECT_EQ(
      required_string(call_with(nlohmann::json::object(), false, "open_child_window"), "path")
          .error(),
      "invalid args `path` for command `open_child_window`: command open_child_window missing "
      "required key path");
  EXPECT_EQ(
      required_string(call_with({{"url", nullptr}}), "url").error(),
      "invalid args `url` for command `open_external`: invalid type: null, expected a string");
  // Null arguments sent as a bytes payload get a message of their own instead of a type error.
  EXPECT_EQ(
      required_string(call_with(nullptr, true), "url").error(),
      "invalid args `url` for command `open_external`: command open_external expected a value for "
      "key url but the IPC call used a bytes payload");
  EXPECT_EQ(required_bool(call_with({{"request", "yes"}}), "request").error(),
            "invalid args `request` for command `open_external`: invalid type: string \"yes\", "
            "expected a "
            "boolean");
  // Arguments that are not an object have no keys.
  EXPECT_EQ(required_string(call_with(nlohmann::json::array({"url"})), "url").error(),
            "invalid args `url` for command `open_external`: command open_external missing "
            "required key url");
}

// A null value counts as absent, but a value of the wrong type, such as 1 where a boolean is
// expected, is still an error.
TEST(Args, OptionalSlotsTreatNullAsAbsent) {
  EXPECT_EQ(*optional_string(call_with({{"taskPath", nullptr}}), "taskPath"), std::nullopt);
  EXPECT_EQ(*optional_string(call_with(nlohmann::json::object()), "taskPath"), std::nullopt);
  EXPECT_EQ(*optional_string(call_with({{"taskPath", "/w1/home"}}), "taskPath"),
            std::optional<std::string>("/w1/home"));
  EXPECT_FALSE(optional_bool(call_with({{"selectOnly", 1}}), "selectOnly"));
}

// required_value accepts an explicit null but fails when the key is absent.
TEST(Args, AnyValueSlotAcceptsNullButNotAbsence) {
  EXPECT_EQ(required_value(call_with({{"request", nullptr}}), "request"), nlohmann::json(nullptr));
  EXPECT_FALSE(required_value(call_with(nlohmann::json::object()), "request"));
}

// The full u64 range is read, up to 18446744073709551615. A negative integer is an invalid value,
// a float is an invalid type, and a string where the list should be is reported as not a sequence.
TEST(Args, IndexListWantsUnsignedIntegers) {
  EXPECT_EQ(
      *optional_u64_list(
          call_with(nlohmann::json::parse(R"({"folderIndexes": [2, 0, 18446744073709551615]})")),
          "folderIndexes"),
      (std::vector<std::uint64_t>{2, 0, 18446744073709551615ull}));
  EXPECT_EQ(optional_u64_list(call_with(nlohmann::json::parse(R"({"folderIndexes": [-1]})")),
                              "folderIndexes")
                .error(),
            "invalid args `folderIndexes` for command `open_external`: invalid value: integer "
            "`-1`, expected u64");
  EXPECT_EQ(optional_u64_list(call_with(nlohmann::json::parse(R"({"folderIndexes": [1.5]})")),
                              "folderIndexes")
                .error(),
            "invalid args `folderIndexes` for command `open_external`: invalid type: floating "
            "point `1.5`, "
            "expected u64");
  EXPECT_EQ(optional_u64_list(call_with({{"folderIndexes", "0"}}), "folderIndexes").error(),
            "invalid args `folderIndexes` for command `open_external`: invalid type: string \"0\", "
            "expected a "
            "sequence");
}

// Asking for an int state that was never managed names the command and points to .manage().
TEST(Args, MissingStateIsNamed) {
  EXPECT_EQ(state<int>(call_with({}, false, "start_desktop_auth")).error(),
            "state not managed for field `state` on command `start_desktop_auth`. You must call "
            "`.manage()` "
            "before using this command");
}

}  // namespace
}  // namespace shell::args
