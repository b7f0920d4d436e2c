/*
 * Tests the text parsers for program and data files, and the lookups from names to element types
 * and error codes. Inputs are inline strings made of a magic line, a newline and a JSON body. One
 * test walks through the fields of a single accepted program, while a table pairs malformed
 * programs with the exact reason that must be logged. A refusal shows up twice, as
 * Error::InvalidProgram in the result and as a message in a LogCapture, which has to exist before
 * the parser runs.
 */
#include "etref/program_spec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "etref/log_capture.h"

namespace {

using executorch::aten::ScalarType;
using executorch::runtime::Error;
using executorch::runtime::Tag;

// Prepends the magic line and its newline, so a row can give just the JSON body. Rows about the
// magic line itself spell out their bytes instead.
std::string Program(const std::string& json) { return "ETREF-PROGRAM 1\n" + json; }

TEST(ProgramFile, ParsesMethodsConstantsAndFaults) {
  auto spec = etref::parse_program_file(Program(R"({"kind": "echo",
      "methods": {"encoder": {"inputs": [{"dtype": "Float", "sizes": [1, 128, 3000]},
                                         {"dtype": "Long", "sizes": [1]}]}},
      "constants": {"blank_id": 1024, "window_stride": 0.01, "big": 1e3, "nan": "NaN",
                    "minus_inf": "-Infinity", "broken": {"error": "NotFound"}},
      "params": {"scale": 1},
      "faults": [{"method": "encoder", "call": 3, "output": "wrong_dtype", "dtype": "BFloat16"}]})"));
  // ASSERT rather than EXPECT, because the lines below dereference spec and would be meaningless
  // after a failed parse.
  ASSERT_TRUE(spec.ok());
  EXPECT_EQ(spec->kind, "echo");
  const etref::MethodSpec& encoder = *spec->methods.at("encoder");
  // The size is asserted before inputs[0] and inputs[1] are indexed.
  ASSERT_EQ(encoder.inputs.size(), 2u);
  // This input gives no "tag" in the JSON, so Tensor is what an omitted tag means.
  EXPECT_EQ(encoder.inputs[0].tag, Tag::Tensor);
  EXPECT_EQ(encoder.inputs[0].sizes, (std::vector<int32_t>{1, 128, 3000}));
  // The JSON has no dimension order either; the parser fills in the identity order for the rank,
  // here 0, 1, 2 for three sizes.
  EXPECT_EQ(encoder.inputs[0].dim_order, (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(encoder.inputs[1].dtype, ScalarType::Long);
  // Constants land in the same methods map as real methods and are told apart by their constant
  // member. That shared namespace is why the table below refuses a constant named like a method.
  EXPECT_EQ(spec->methods.at("blank_id")->constant->kind, etref::ConstantSpec::Kind::Int);
  EXPECT_EQ(spec->methods.at("blank_id")->constant->int_value, 1024);
  EXPECT_EQ(spec->methods.at("window_stride")->constant->kind, etref::ConstantSpec::Kind::Double);
  // The spelling decides the kind, not the value: 1e3 is a whole number but is written as a
  // floating-point literal, so it becomes Double, while 1024 above stays Int.
  EXPECT_EQ(spec->methods.at("big")->constant->kind, etref::ConstantSpec::Kind::Double);
  // JSON has no literal for NaN or the infinities, so they are written as strings. NaN compares
  // unequal to itself, hence isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(spec->methods.at("nan")->constant->double_value));
  EXPECT_EQ(spec->methods.at("minus_inf")->constant->double_value,
            -std::numeric_limits<double>::infinity());
  // A constant given as an object with "error" carries a failure code in place of a value.
  EXPECT_EQ(spec->methods.at("broken")->constant->error, Error::NotFound);
  // Guards the faults[0] accesses that follow.
  ASSERT_EQ(spec->faults.size(), 1u);
  EXPECT_EQ(spec->faults[0].call, 3);
  EXPECT_EQ(spec->faults[0].output, etref::OutputFault::WrongDtype);
  // The dtype is optional in a fault, so it is dereferenced here; this fault supplies BFloat16 as
  // the type to use for the wrong output.
  EXPECT_EQ(*spec->faults[0].dtype, ScalarType::BFloat16);
}

// Each row must fail with InvalidProgram and log its own reason, so a row that is refused for some
// other cause still fails the test. To add a refusal to the parser, add a row with its full
// message.
TEST(ProgramFile, RefusesMalformedFilesWithAReason) {
  struct Row {
    const char* name;
    // The whole file content, magic line included.
    std::string bytes;
    const char* reason;
  };
  // The brackets balance, so this is valid JSON and can be refused for its depth alone. Inside the
  // two objects of its row the 40 arrays reach level 42, past the limit of 32.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Several rows sit just past a limit: 2147483648 is one more than the largest int32_t, the rank
  // row has 17 sizes where 16 are allowed, and 18446744073709551615 fits an unsigned 64-bit
  // integer but not a signed one. The magic line must end in a bare newline, so both a missing
  // newline and a carriage return before it are refused. In the NUL row the raw string holds the
  // JSON escape, which becomes a zero byte after parsing; read as a C string, that path would stop
  // at "/a".
  const std::vector<Row> rows = {
      {"empty", "", "missing magic line \"ETREF-PROGRAM 1\""},
      {"magic only", "ETREF-PROGRAM 1", "missing magic line \"ETREF-PROGRAM 1\""},
      {"magic with CR", "ETREF-PROGRAM 1\r\n{}", "missing magic line \"ETREF-PROGRAM 1\""},
      {"data magic", "ETREF-DATA 1\n{}", "missing magic line \"ETREF-PROGRAM 1\""},
      {"bad json", Program("{"), "body is not valid JSON"},
      {"trailing garbage", Program("{} x"), "body is not valid JSON"},
      {"comment", Program("{} // c"), "body is not valid JSON"},
      {"array body", Program("[]"), "body is not a JSON object"},
      {"too deep", Program("{\"kind\": \"echo\", \"params\": {\"a\": " + deep + "}}"),
       "JSON nested deeper than 32 levels"},
      {"no kind", Program("{}"), "missing \"kind\" in the program"},
      {"empty kind", Program(R"({"kind": ""})"), "\"kind\" must have 1 to 256 bytes"},
      {"unknown key", Program(R"({"kind": "echo", "method": {}})"),
       "unknown key \"method\" in the program"},
      {"bad dtype",
       Program(
           R"({"kind": "e", "methods": {"f": {"inputs": [{"dtype": "Float32", "sizes": [1]}]}}})"),
       "method \"f\" input 0 dtype names no element type: \"Float32\""},
      {"negative size",
       Program(
           R"({"kind": "e", "methods": {"f": {"inputs": [{"dtype": "Float", "sizes": [-1]}]}}})"),
       "method \"f\" input 0 size is out of range"},
      {"huge size",
       Program(
           R"({"kind": "e", "methods": {"f": {"inputs": [{"dtype": "Float", "sizes": [2147483648]}]}}})"),
       "method \"f\" input 0 size is out of range"},
      {"rank 17",
       Program(
           R"({"kind": "e", "methods": {"f": {"inputs": [{"dtype": "Float", "sizes": [1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}]}}})"),
       "method \"f\" input 0 sizes must be an array of at most 16 sizes"},
      {"scalar with sizes",
       Program(R"({"kind": "e", "methods": {"f": {"inputs": [{"tag": "Int", "sizes": [1]}]}}})"),
       "method \"f\" input 0 is a scalar and has no dtype or sizes"},
      {"tensor without sizes",
       Program(R"({"kind": "e", "methods": {"f": {"inputs": [{"dtype": "Float"}]}}})"),
       "missing \"sizes\" in method \"f\" input 0"},
      {"constant clash", Program(R"({"kind": "e", "methods": {"f": {}}, "constants": {"f": 1}})"),
       "constant \"f\" is also declared as a method"},
      {"string constant", Program(R"({"kind": "e", "constants": {"c": "1"}})"),
       "constant \"c\" must be an integer, a double, \"NaN\", \"Infinity\", \"-Infinity\" or "
       "{\"error\": ...}"},
      {"ok error", Program(R"({"kind": "e", "constants": {"c": {"error": "Ok"}}})"),
       "constant \"c\" error names no failing error code"},
      {"unsigned constant", Program(R"({"kind": "e", "constants": {"c": 18446744073709551615}})"),
       "constant \"c\" is out of range"},
      {"fault on unknown method",
       Program(R"({"kind": "e", "faults": [{"method": "g", "error": "Internal"}]})"),
       "fault 0 names an undeclared method \"g\""},
      {"fault with both",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "error": "Internal", "output": "none"}]})"),
       "fault 0 needs exactly one of \"error\", \"output\" and \"hold_until\""},
      {"hold with an error",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "error": "Internal", "hold_until": "/x"}]})"),
       "fault 0 needs exactly one of \"error\", \"output\" and \"hold_until\""},
      {"hold with an index",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "hold_until": "/x", "index": 0}]})"),
       "fault 0 damages no output and takes no \"index\""},
      {"hold on a relative path",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "hold_until": "x"}]})"),
       "fault 0 hold_until must be an absolute path"},
      {"hold on an empty path",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "hold_until": ""}]})"),
       "fault 0 hold_until must be an absolute path"},
      {"hold on a path with a NUL",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "hold_until": "/a\u0000b"}]})"),
       "fault 0 hold_until must be an absolute path"},
      {"hold on a number",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "hold_until": 1}]})"),
       "fault 0 hold_until is not a string"},
      {"fault call 0",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "call": 0, "error": "Internal"}]})"),
       "fault 0 call is out of range"},
      {"rank on other fault",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "output": "none", "rank": 1}]})"),
       "fault 0 takes \"rank\" only for wrong_rank"},
      {"unknown output fault",
       Program(
           R"({"kind": "e", "methods": {"f": {}}, "faults": [{"method": "f", "output": "garbage"}]})"),
       "fault 0 has an unknown output fault \"garbage\""},
      {"requires_data string", Program(R"({"kind": "e", "requires_data": "yes"})"),
       "\"requires_data\" is not a boolean"},
  };
  for (const Row& row : rows) {
    // A new capture for each row keeps a message logged by an earlier row from satisfying this
    // one.
    etref::LogCapture log;
    auto spec = etref::parse_program_file(row.bytes);
    // EXPECT lets the loop go on after a failure, and the row name tells which input was at fault.
    EXPECT_EQ(spec.error(), Error::InvalidProgram) << row.name;
    // The failure text shows the last captured message. The empty check is needed because back()
    // on an empty container is undefined.
    EXPECT_TRUE(log.contains(executorch::runtime::LogLevel::Error,
                             std::string("Invalid program file: ") + row.reason))
        << row.name << ": "
        << (log.records().empty() ? std::string("no log") : log.records().back().message);
  }
}

// A data file has its own magic line and a body with "params" as its one accepted key here; the
// parser hands back the params object itself, not the body around it.
TEST(DataFile, NeedsItsMagicLineAndAParamsObject) {
  auto params = etref::parse_data_file("ETREF-DATA 1\n{\"params\": {\"scale\": 2}}");
  ASSERT_TRUE(params.ok());
  EXPECT_EQ((*params)["scale"], 2);
  // Created after the successful parse and shared by the three refusals below.
  etref::LogCapture log;
  // "params" has to be an object, so a bare number is refused.
  EXPECT_EQ(etref::parse_data_file("ETREF-DATA 1\n{\"params\": 2}").error(), Error::InvalidProgram);
  // A valid "params" does not excuse an unknown key next to it.
  EXPECT_EQ(etref::parse_data_file("ETREF-DATA 1\n{\"params\": {}, \"x\": 1}").error(),
            Error::InvalidProgram);
  // Program() supplies the program magic line, so this file has the right form but the wrong kind.
  // It is the case whose message is checked next.
  EXPECT_EQ(etref::parse_data_file(Program("{}")).error(), Error::InvalidProgram);
  EXPECT_TRUE(log.contains(executorch::runtime::LogLevel::Error,
                           "Invalid data file: missing magic line \"ETREF-DATA 1\""));
}

// Checks the name lookups in one direction, from text to value, with nullopt for names that are
// refused.
TEST(ProgramFile, NamesOfTypesAndErrorsRoundTrip) {
  EXPECT_EQ(etref::scalar_type_from_name("BFloat16"), ScalarType::BFloat16);
  // Undefined is an enumerator of ScalarType but not an element type, so its name is not accepted.
  EXPECT_EQ(etref::scalar_type_from_name("Undefined"), std::nullopt);
  EXPECT_EQ(etref::error_from_name("InvalidArgument"), Error::InvalidArgument);
  // An "Error::" prefix is optional, and it is stripped at most once: the doubled prefix below is
  // refused.
  EXPECT_EQ(etref::error_from_name("Error::AccessFailed"), Error::AccessFailed);
  EXPECT_EQ(etref::error_from_name("Unknown"), std::nullopt);
  EXPECT_EQ(etref::error_from_name("Error::Error::Internal"), std::nullopt);
}

}  // namespace
