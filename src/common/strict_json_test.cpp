#include "common/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json_depth.h"

namespace corvane {
namespace {

std::string nested(std::size_t levels, std::string_view inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = levels; i-- > 0;) text += i % 2 ? "}" : "]";
  return text;
}

TEST(StrictJsonTest, RefusesWhatTheLibraryWouldLetThrough) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"a":1,"b":{"a":2}})", true},
      {R"({"a":1,"a":1})", false},
      {R"([{"a":1},{"a":1}])", true},  // the same key in two objects
      {R"({"a":{"b":1,"b":2}})", false},
      {"\xEF\xBB\xBF{}", false},
      {nested(kMaxJsonNesting), true},
      {nested(kMaxJsonNesting + 1), false},
      {nested(100000), false},  // would overflow the stack of a recursive reader
      // Brackets inside strings are text, escaped quotes included.
      {nested(kMaxJsonNesting, R"("[[[{{{\"[[[")"), true},
      {"{\"a\":\"" + std::string(200, '[') + "\"}", true},
      {"[1]\n", true},
      {"[1] x", false},
      {std::string("[1]\0x", 5), false},  // the library would stop at the NUL
      {std::string("[1]\0", 4), false},
      {R"(["\u0000"])", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict_json(c.text).has_value(), c.accepted) << c.text.substr(0, 80);
  }
}

TEST(JsonDepthTest, CountsOnlyOpenContainers) {
  EXPECT_TRUE(json_nesting_within("[][][][]", 1));
  EXPECT_FALSE(json_nesting_within("[[]]", 1));
  EXPECT_TRUE(json_nesting_within(R"(["\\", "[["])", 1));  // an escaped backslash ends nothing
  EXPECT_FALSE(json_nesting_within(R"(["\\", [[]]])", 2));
}

}  // namespace
}  // namespace corvane
