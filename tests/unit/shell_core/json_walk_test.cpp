/*
 * Tests write_json against nlohmann's own dump with the replace error handler, in both ASCII and
 * non-ASCII modes. They check that copy_json yields an equal value and that both handle nesting
 * 200000 levels deep.
 */
#include "shell/core/json_walk.hpp"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

using nlohmann::json;

TEST(WriteJson, WritesWhatTheLibraryWrites) {
  // The last two cases hold invalid UTF-8 in a value and in a key, which the replace handler
  // substitutes rather than throwing on.
  const json cases[] = {
      nullptr,
      true,
      -7,
      std::uint64_t{18446744073709551615u},
      1.5,
      "",
      json::array(),
      json::object(),
      R"({"b":[1,{"c":[],"d":{}},"x"],"a":null,"e\n\"":"\u00e9\u20ac"})"_json,
      json::array({json::array({json::array()}), json::object({{"k", json::array({1, 2})}})}),
      json(std::string("bad \xff byte")),
      json::object({{std::string("key \xc3"), "v"}}),
  };
  for (const auto& value : cases) {
    for (bool ascii : {false, true}) {
      EXPECT_EQ(write_json(value, ascii),
                value.dump(-1, ' ', ascii, json::error_handler_t::replace))
          << value.dump(-1, ' ', true, json::error_handler_t::replace);
    }
  }
}

TEST(CopyJson, CopiesEqually) {
  const json cases[] = {
      nullptr,
      "text",
      json::binary({1, 2, 3}, 7),
      json::array(),
      R"({"b":[1,{"c":[],"d":{"e":[[],[{}]]}},"x"],"a":null,"z":[1.5,-2,3]})"_json,
  };
  for (const auto& value : cases) EXPECT_EQ(copy_json(value), value) << write_json(value);
}

TEST(JsonWalk, CopiesAndWritesAValueNestedFarDeeperThanAStackCouldRecurse) {
  constexpr std::size_t depth = 200000;
  json value = json::object();
  // Even steps wrap in {"k":...} and odd steps in [...], around an innermost {}. Step 199999 is
  // odd, so an array is outermost.
  for (std::size_t i = 0; i < depth; ++i) {
    value = i % 2 ? json::array({std::move(value)}) : json::object({{"k", std::move(value)}});
  }
  const std::string text = write_json(copy_json(value));
  // Each object/array pair writes `{"k":` and `}` (6 bytes) plus `[` and `]` (2 bytes). That gives
  // 100000 pairs times 8, plus 2 for the innermost {}, which is 800002.
  EXPECT_EQ(text.size(), depth / 2 * (2 + 6) + 2);
  EXPECT_EQ(text.substr(0, 9), "[{\"k\":[{\"");
  EXPECT_EQ(text.substr(text.size() - 4), "}]}]");
}

}  // namespace
}  // namespace shell
