#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace json {

// A place in the input: 1-based line and 1-based column (in bytes).
struct Pos {
  std::size_t line = 1;
  std::size_t column = 1;
};

// A reading error: what went wrong and where. Its display text is "<message> at line L column
// C", e.g. "missing field `voices` at line 12 column 1".
struct Error {
  std::string message;
  Pos pos;

  std::string Display() const;
};

template <typename T>
using Result = base::Expected<T, Error>;

struct Member;

// A parsed JSON value with the positions typed readers report. Objects keep every member in
// file order, duplicates included: whether a repeated key is an error is the record's call.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  Pos pos;  // first byte of the value
  Pos end;  // closing bracket or brace of an array or object
  bool boolean = false;
  std::string text;  // a string's decoded UTF-8, or a number's literal as written
  std::vector<Value> items;
  std::vector<Member> members;
};

struct Member {
  std::string key;
  Pos key_pos;
  Value value;
};

// The deepest nesting of arrays and objects Parse accepts.
inline constexpr std::size_t kMaxDepth = 128;

// Parses strict JSON (RFC 8259: no comments, no trailing commas, UTF-8 strings, one value
// followed only by white space). Strings with invalid UTF-8 or lone surrogate escapes are
// refused, as is nesting deeper than kMaxDepth.
Result<Value> Parse(std::string_view text);

// `text` as a JSON string literal: quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text);

}  // namespace json
