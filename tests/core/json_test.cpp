#include "core/json.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonNesting, CountsOnlyBracketsOutsideStrings) {
  const struct {
    const char* text;
    std::size_t max_depth;
    bool within;
  } cases[] = {
      {R"({"a": [1, {"b": 2}]})", 3, true},
      {R"({"a": [1, {"b": 2}]})", 2, false},
      {R"({"text": "[[[[{{{{"})", 1, true},
      {R"({"text": "a \"[[[[\" b"})", 1, true},
      {R"({"path": "C:\\"} [[1]])", 2, true},  // the escaped backslash ends the string
      {R"({"path": "C:\\"} [[[1]]])", 2, false},
      {"]]]] [[", 2, true},  // stray closers do not lend depth to what follows
      {"[[[", 2, false},     // cut short still counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dorlix::json_nesting_within(c.text, c.max_depth), c.within);
  }
}

}  // namespace
