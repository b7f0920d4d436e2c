/*
 * Checks a JSON schema validator from outside, through `set_root_schema` followed by `validate`.
 * One test replays a recorded table of schemas and instances and compares verdicts, another pins
 * the exact error text, and the last requires unsupported or malformed schemas to be refused when
 * they are set. A refusal arrives as an exception, so a `validate` that returns counts as
 * acceptance.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json-schema.hpp>

namespace nlohmann {
namespace json_schema {
namespace {

// Every instance of the golden table is accepted or refused as the independent validator
// decided, and a refusal names one of the violations it found (pointer and keyword).
TEST(JsonValidator, AgreesWithIndependentValidatorOnGoldenTable) {
  std::ifstream in(std::string(JSONSCHEMA_TESTDATA) + "/goldens.json");
  const json goldens = json::parse(in);
  // An empty table would run no iterations below and pass without checking anything.
  ASSERT_FALSE(goldens.empty());
  for (const auto& c : goldens) {
    json_validator validator;
    validator.set_root_schema(c["schema"]);
    for (const auto& r : c["results"]) {
      const std::string row = c["name"].get<std::string>() + " " + r["instance"].dump();
      try {
        validator.validate(r["instance"]);
        EXPECT_TRUE(r["valid"].get<bool>()) << row << " accepted";
      } catch (const validation_error& e) {
        // ASSERT leaves the whole test here, so after a wrong refusal the remaining rows go
        // unchecked; the other mismatches let the loop continue.
        ASSERT_FALSE(r["valid"].get<bool>()) << row << " refused: " << e.what();
        const json ours = {{"pointer", e.pointer()}, {"keyword", e.keyword()}};
        bool listed = false;
        // JSON objects compare by content, not key order, so both pointer and keyword must match
        // within the same entry.
        for (const auto& theirs : r["errors"]) listed = listed || theirs == ours;
        EXPECT_TRUE(listed) << row << ": " << ours.dump() << " not in " << r["errors"].dump();
      }
    }
  }
}

TEST(JsonValidator, ErrorTextNamesPointerInstanceAndMessage) {
  json_validator validator;
  validator.set_root_schema(json::parse(R"({"properties":{"a":{"type":"string"}}})"));
  try {
    validator.validate(json::parse(R"({"a":5})"));
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()),
              "At /a of 5 - unexpected instance type integer, expected string\n");
  }
  // Sets a second schema on the same validator. The violation is now at the root, whose pointer is
  // empty, hence the two spaces after "At" in the expected text.
  validator.set_root_schema(json::parse(R"({"required":["x"]})"));
  try {
    validator.validate(json::object());
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "At  of {} - required property 'x' not found\n");
  }
}

TEST(JsonValidator, RefusesSchemasItCannotEnforce) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"unknown keyword", R"({"minLength": 1})"},
      {"version keyword", R"({"$schema": "http://json-schema.org/draft-07/schema#"})"},
      {"nested unknown keyword", R"({"properties": {"a": {"enum": [1]}}})"},
      {"keyword inside anyOf", R"({"anyOf": [{"pattern": "x"}]})"},
      {"schema object for additionalProperties", R"({"additionalProperties": {}})"},
      {"unknown type name", R"({"type": "float"})"},
      {"type not a name", R"({"type": 3})"},
      {"empty type list", R"({"type": []})"},
      {"repeated type", R"({"type": ["string", "string"]})"},
      {"properties not an object", R"({"properties": []})"},
      {"required not an array", R"({"required": "a"})"},
      {"required name not a string", R"({"required": [1]})"},
      {"empty anyOf", R"({"anyOf": []})"},
      {"schema not an object", R"(3)"},
  };
  for (const auto& [name, text] : cases) {
    json_validator validator;
    // Malformed JSON in a case would fail this check, since the parser's exception is not an
    // `std::invalid_argument`.
    EXPECT_THROW(validator.set_root_schema(json::parse(text)), std::invalid_argument) << name;
    // After a refused schema, even `{}` must not be accepted.
    EXPECT_THROW(validator.validate(json::object()), std::logic_error) << name;
  }
}

}  // namespace
}  // namespace json_schema
}  // namespace nlohmann
