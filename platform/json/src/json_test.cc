/*
 * Exercises JSON parsing, the typed record reader and string quoting, mostly through tables of
 * input text and expected error. An empty expected error means the text must be accepted;
 * otherwise the whole message is compared, line and column included, so rewording an error or
 * moving the point where it is raised breaks these tests. The record tests go through ReadRec,
 * which parses the text, registers the fields of Rec with a RecordReader and runs it. Their inputs
 * mostly put a valid `n` first, so that the field under test is what decides the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace json {
namespace {

TEST(JsonParse, ReportsSyntaxErrorsWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // The column is that of the first character not yet consumed when the error is raised. In `[01]`
  // the bracket and the zero are consumed, so the error is at column 3; in the unclosed string of
  // four characters the end is at column 5. An escape letter is consumed before it is judged,
  // which puts the error for `\x` at column 4, one past the `x`. The last two cases pin the depth
  // limit: 128 open brackets pass, and the 129th is refused at its own column.
  const std::vector<Case> cases = {
      {"{}", ""},
      {" [1, -0, 0.5e+3, \"a\\u00e9\\ud83d\\ude00\", true, false, null] \r\n\t", ""},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
      {"[1,\n 2,\n]", "trailing comma at line 3 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
      {"{a: 1}", "key must be a string at line 1 column 2"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  //", "trailing characters at line 3 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"[-]", "invalid number at line 1 column 3"},
      {"[tru]", "expected value at line 1 column 5"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\xff\"", "invalid UTF-8 in string at line 1 column 2"},
      {"\"\xc3\xa9\" x", "trailing characters at line 1 column 5"},  // é is one column
      {"{\"a\": [1, 2", "EOF while parsing a list at line 1 column 12"},
      {"\"abc", "EOF while parsing a string at line 1 column 5"},
      {std::string(128, '[') + std::string(128, ']'), ""},
      {std::string(129, '['), "recursion limit exceeded at line 1 column 129"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(v.has_value()) << c.text << ": " << v.error().Display();
    } else {
      // ASSERT rather than EXPECT: the next line reads error(), which requires that the parse
      // failed.
      ASSERT_FALSE(v.has_value()) << c.text;
      EXPECT_EQ(v.error().Display(), c.error) << c.text;
    }
  }
}

TEST(JsonParse, KeepsEveryMemberInOrderWithPositions) {
  auto v = Parse("{\"b\": 1,\n \"a\": [true], \"b\": \"x\"}");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].key, "b");
  EXPECT_EQ(v->members[2].value.text, "x");
  EXPECT_EQ(v->members[1].key_pos.line, 2u);
  EXPECT_EQ(v->members[1].key_pos.column, 2u);
  EXPECT_EQ(v->end.column, 23u);
}

struct Rec {
  std::uint64_t n = 0;
  // The default differs from zero so that a test can tell a field left alone from one that was
  // read as zero.
  float f = 10.0f;
  double d = 0;
  // Disengaged stands for both an absent member and an explicit null; an empty array gives an
  // engaged, empty list.
  std::optional<std::vector<std::string>> list;
  std::map<std::string, std::string> map;
  // Index into kNames of ReadRec, so the default of 1 means "erf".
  std::size_t e = 1;
  bool b = false;
};

Result<Rec> ReadRec(std::string_view text) {
  auto v = Parse(text);
  if (!v) return base::Unexpected(v.error());
  Rec r;
  // Static storage lets the captureless lambda for `e` use the array. The order matters, because
  // ReadEnum returns the index: "tanh" is 0 and "erf" is 1.
  static constexpr std::string_view kNames[] = {"tanh", "erf"};
  RecordReader reader(*v, "struct Rec");
  reader.Required<std::uint64_t>("n", &r.n, ReadU64)
      .Optional<float>("f", &r.f, ReadF32)
      .Optional<double>("d", &r.d, ReadF64)
      .Nullable<std::vector<std::string>>(
          "list", &r.list, [](const Value& x) { return ReadList<std::string>(x, ReadString); })
      .Optional<std::map<std::string, std::string>>(
          "map", &r.map, [](const Value& x) { return ReadMap<std::string>(x, ReadString); })
      .Optional<std::size_t>("e", &r.e, [](const Value& x) { return ReadEnum(x, kNames); })
      .Optional<bool>("b", &r.b, ReadBool);
  // Run visits the members and calls the readers registered above. Its error is passed on
  // unchanged, so the tests see the original message and position.
  if (auto res = reader.Run(); !res) return base::Unexpected(res.error());
  return r;
}

// Numbers past the largest finite value are refused, however far past (the double conversion
// itself fails for them); numbers below the smallest read as zero of their sign.
TEST(JsonRecord, RefusesFloatsBeyondTheirRangeAndReadsTinyOnesAsZero) {
  struct Case {
    const char* key;  // "f" (f32) or "d" (f64)
    const char* number;
    bool out_of_range;
    double value;  // when read
  };
  // The number starts at column 15 in each text, since `{"n": 1, "f": ` takes 14 characters and
  // both keys are one letter long. Several cases have an exponent that misleads on its own:
  // `0.001e999` is still far too large, `123456789e-400` is still tiny, and `0.000e999` is plain
  // zero.
  const std::vector<Case> cases = {
      {"f", "1e39", true, 0},
      {"f", "3.5e38", true, 0},
      {"f", "1e309", true, 0},
      {"f", "1e999", true, 0},
      {"f", "-1e999", true, 0},
      {"f", "0.001e999", true, 0},
      {"f", "1e-50", false, 0},
      {"f", "-1e-999", false, -0.0},
      {"f", "3.4e38", false, 3.4e38f},
      {"d", "1e309", true, 0},
      {"d", "1e999", true, 0},
      {"d", "-1e999", true, 0},
      {"d", "0.1e310", true, 0},
      {"d", "100000000000000000000e300", true, 0},
      {"d", "1e99999999999999999999999", true, 0},
      {"d", "-1E+400", true, 0},
      {"d", "1e-999", false, 0},
      {"d", "123456789e-400", false, 0},
      {"d", "0.000e999", false, 0},
      {"d", "1.7e308", false, 1.7e308},
  };
  for (const Case& c : cases) {
    const std::string text = std::string("{\"n\": 1, \"") + c.key + "\": " + c.number + "}";
    auto r = ReadRec(text);
    if (c.out_of_range) {
      ASSERT_FALSE(r.has_value()) << text;
      EXPECT_EQ(r.error().Display(), "number out of range at line 1 column 15") << text;
    } else {
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Display();
      const double read = c.key[0] == 'f' ? static_cast<double>(r->f) : r->d;
      // The expected value goes through float as well, so that 3.4e38 is compared after the same
      // rounding as the value read.
      const double expected =
          c.key[0] == 'f' ? static_cast<double>(static_cast<float>(c.value)) : c.value;
      EXPECT_EQ(read, expected) << text;
      // Needed besides the equality above, because -0.0 == 0.0 holds and a lost sign would go
      // unnoticed.
      EXPECT_EQ(std::signbit(read), std::signbit(c.value)) << text;
    }
  }
}

TEST(JsonRecord, ReadsTypedFieldsAndRefusesWhatTheRulesForbid) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"n\": 18446744073709551615}", ""},
      {"{\"n\": 18446744073709551616}", "number out of range at line 1 column 7"},
      {"{\"n\": -1}", "invalid value: integer `-1`, expected u64 at line 1 column 7"},
      {"{\"n\": 8.0}", "invalid type: floating point `8.0`, expected u64 at line 1 column 7"},
      {"{\"n\": 1e2}", "invalid type: floating point `1e2`, expected u64 at line 1 column 7"},
      {"{\"n\": \"1\"}", "invalid type: string \"1\", expected u64 at line 1 column 7"},
      {"{\n}", "missing field `n` at line 2 column 1"},
      {"{\"n\": 1, \"n\": 1}", "duplicate field `n` at line 1 column 10"},
      {"{\"n\": 1, \"f\": null}", "invalid type: null, expected f32 at line 1 column 15"},
      {"{\"n\": 1, \"f\": 1e39}", "number out of range at line 1 column 15"},
      {"{\"n\": 1, \"list\": null, \"list\": []}", "duplicate field `list` at line 1 column 24"},
      {"{\"n\": 1, \"e\": \"Tanh\"}",
       "unknown variant `Tanh`, expected `tanh` or `erf` at line 1 column 15"},
      {"{\"n\": 1, \"b\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
      {"[1]", "invalid type: sequence, expected struct Rec at line 1 column 1"},
      {"{\"n\": 1, \"other\": {\"deep\": [1, {\"n\": \"x\"}]}, \"other\": 2}", ""},
  };
  for (const Case& c : cases) {
    auto r = ReadRec(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().Display();
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().Display(), c.error) << c.text;
    }
  }
}

TEST(JsonRecord, FillsValuesAndKeepsDefaults) {
  // Covers the lenient forms: an integer literal for a float, a repeated name inside a map, and an
  // enum written as an object whose single member is null.
  auto r = ReadRec(
      "{\"n\": 7, \"f\": 1, \"d\": 0.1, \"list\": [\"a\", \"b\"], \"map\": {\"k\": \"1\", \"k\": "
      "\"2\"}, \"e\": {\"tanh\": null}}");
  ASSERT_TRUE(r.has_value()) << r.error().Display();
  EXPECT_EQ(r->n, 7u);
  EXPECT_EQ(r->f, 1.0f);
  EXPECT_EQ(r->d, 0.1);
  EXPECT_EQ(*r->list, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r->map.at("k"), "2");  // a repeated map name keeps its last value
  EXPECT_EQ(r->e, 0u);
  EXPECT_FALSE(r->b);

  // With only `n` and a null list given, the other fields must keep the defaults of Rec.
  auto d = ReadRec("{\"n\": 0, \"list\": null}");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->f, 10.0f);
  EXPECT_FALSE(d->list.has_value());
  EXPECT_EQ(d->e, 1u);
}

TEST(JsonRecord, RoundsFloatsOnceToTheirPrecision) {
  // 0.1 as f32 directly, not through a double.
  auto r = ReadRec("{\"n\": 0, \"f\": 0.1, \"d\": 16777217}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->f, 0.1f);
  EXPECT_EQ(r->d, 16777217.0);
}

}  // namespace
}  // namespace json

namespace json {
namespace {

TEST(JsonQuote, ParsesBackToTheSameText) {
  // The samples cover quotes and backslashes, control characters with and without a short escape,
  // and a two-byte UTF-8 character.
  for (std::string s : {std::string("plain"), std::string("a \"q\" \\ b"),
                        std::string("\n\r\t\x01\x1f"), std::string("caf\xc3\xa9")}) {
    auto v = Parse(Quote(s));
    ASSERT_TRUE(v.has_value()) << Quote(s);
    EXPECT_EQ(v->text, s);
  }
  // The round trip would accept any valid spelling; this pins the four-digit form for a control
  // character without a short escape.
  EXPECT_EQ(Quote("a\x01"), "\"a\\u0001\"");
}

}  // namespace
}  // namespace json
