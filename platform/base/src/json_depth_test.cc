/*
 * Runs JsonNestingWithin over a table of texts and limits, using Nested to build some of the deep
 * ones.
 */
#include "base/json_depth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Even levels are arrays and odd ones objects, closed in reverse order: Nested(3) gives
// [{"k":[1]}].
std::string Nested(size_t levels, const std::string& inner = "") {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? "[" : "{\"k\":";
  text += inner.empty() ? "1" : inner;
  // The test runs before the decrement, so the unsigned index goes from levels - 1 down to 0.
  for (size_t i = levels; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  return text;
}

TEST(JsonNestingWithin, CountsArraysAndObjectsOutsideStrings) {
  struct Row {
    const char* name;
    std::string text;
    size_t limit;
    bool within;
  };
  // Rows expecting false must really reach the excess depth: "]]]][[[" ignores its closers at
  // depth 0, then climbs to 3 against a limit of 2.
  const std::vector<Row> rows = {
      {"scalar", "42", 0, true},
      {"empty text", "", 0, true},
      {"one level at a limit of 0", "[]", 0, false},
      {"exactly at the limit", Nested(8), 8, true},
      {"one past the limit", Nested(9), 8, false},
      {"siblings do not add up", "[[1],[2],{\"a\":3}]", 2, true},
      {"brackets inside a string", "[\"[[[[{{{{\"]", 1, true},
      {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, true},
      {"escaped backslash closes the string", "[\"\\\\\",[[1]]]", 2, false},
      {"unbalanced closers are not negative depth", "]]]][[[", 2, false},
      {"text after the first value is not examined", "{} " + std::string(100, '['), 1, true},
      {"a hundred thousand levels", std::string(100000, '[') + std::string(100000, ']'), 512,
       false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(base::JsonNestingWithin(row.text, row.limit), row.within) << row.name;
  }
}

}  // namespace
