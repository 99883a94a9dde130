/*
 * Pins down two JSON helpers: dumping swaps bad UTF-8 for U+FFFD, and parsing takes one whole
 * document.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

namespace kolv {

TEST(Json, DumpReplacesInvalidUtf8InsteadOfThrowing) {
  // The literal is split because b is a hex digit and would otherwise join the \xff escape.
  json j = std::string("a\xff" "b");
  EXPECT_EQ(dump_json(j), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, ParseRejectsDuplicateKeysAndTrailingText) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1},"y":{"a":2}})", true},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([1,2] x)", false},
      {R"(not json)", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).has_value(), c.ok) << c.text;
  EXPECT_TRUE(parse_json(R"({"a":1,"a":2})", false).has_value());
}

}  // namespace kolv
