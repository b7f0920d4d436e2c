/*
 * Turns the bytes of a program file or data file into checked structures, or into InvalidProgram
 * with a logged reason. The two parse functions share ParseBody, which checks size, magic line,
 * nesting depth and JSON syntax before anything looks at the content. Helpers report a problem by
 * throwing Invalid, which the entry points catch. Within a program, methods are read before
 * constants and faults come last, because each later step looks names up in the method table
 * filled so far. The two name lookups at the end serve the parser and can also be called from
 * outside.
 */
#include "etref/program_spec.h"

#include <limits>
#include <string>

#include "base/json_depth.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace etref {

using executorch::aten::ScalarType;
using executorch::runtime::Error;
using executorch::runtime::Result;
using executorch::runtime::Tag;
using nlohmann::json;

namespace {

constexpr size_t kMaxJsonDepth = 32;
// Counts constants as well, since they are stored in the same table as methods.
constexpr size_t kMaxMethods = 1024;
constexpr size_t kMaxInputs = 64;
constexpr size_t kMaxFaults = 256;
constexpr size_t kMaxNameBytes = 256;
// Inclusive, as are the other upper bounds passed to Integer.
constexpr int64_t kMaxFaultIndex = 1024;

// Thrown inside this file only; every entry point turns it into InvalidProgram.
struct Invalid {
  std::string reason;
};

// Being [[noreturn]], it lets a helper end a branch with Fail without returning a value there.
[[noreturn]] void Fail(std::string reason) { throw Invalid{std::move(reason)}; }

// The JSON after a magic line; the line must be exactly `magic` followed by '\n'.
json ParseBody(std::string_view bytes, std::string_view magic, const char* what) {
  // The cheapest check comes first, so an oversized file is refused before its text is scanned.
  if (bytes.size() > kMaxFileBytes) Fail(std::string(what) + " is larger than 64 MiB");
  // The `<=` also guarantees that bytes[magic.size()] exists. A file that ends right after the
  // magic, or whose line ends in "\r\n", is refused.
  if (bytes.size() <= magic.size() || bytes.substr(0, magic.size()) != magic ||
      bytes[magic.size()] != '\n') {
    Fail(std::string("missing magic line \"") + std::string(magic) + "\"");
  }
  const std::string_view body = bytes.substr(magic.size() + 1);
  // Depth is measured on the raw text, before the parser builds any nested values from it.
  if (!base::JsonNestingWithin(body, kMaxJsonDepth)) Fail("JSON nested deeper than 32 levels");
  // With exceptions off, a syntax error yields a discarded value, which must be tested for before
  // the value is used.
  json value = json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false,
                           /*ignore_comments=*/false);
  if (value.is_discarded()) Fail("body is not valid JSON");
  if (!value.is_object()) Fail("body is not a JSON object");
  return value;
}

// Refusing unknown keys turns a misspelt optional key into an error instead of a silently ignored
// setting. Callers must have checked that the value is an object.
void CheckKeys(const json& object, std::initializer_list<std::string_view> allowed,
               const std::string& where) {
  for (const auto& [key, unused] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) Fail("unknown key \"" + key + "\" in " + where);
  }
}

// The result refers into object, so it is valid only as long as that object lives.
const json& Member(const json& object, const char* key, const std::string& where) {
  auto it = object.find(key);
  if (it == object.end()) Fail(std::string("missing \"") + key + "\" in " + where);
  return *it;
}

// Accepts lo and hi themselves. A number written as 1.0 is a float in the JSON library and is
// refused, even though its value is whole.
int64_t Integer(const json& value, int64_t lo, int64_t hi, const std::string& what) {
  if (!value.is_number_integer()) Fail(what + " is not an integer");
  // Must come before the conversion to int64_t: 9223372036854775808 would otherwise turn negative
  // and could pass a range check that allows negative numbers.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    Fail(what + " is out of range");
  }
  const int64_t v = value.get<int64_t>();
  if (v < lo || v > hi) Fail(what + " is out of range");
  return v;
}

// Returns a reference into the JSON value rather than a copy, so value must outlive its use.
const std::string& String(const json& value, const std::string& what) {
  if (!value.is_string()) Fail(what + " is not a string");
  return value.get_ref<const std::string&>();
}

// The limit is in bytes, so a name in non-ASCII UTF-8 reaches it with fewer characters.
void CheckName(const std::string& name, const std::string& what) {
  if (name.empty() || name.size() > kMaxNameBytes) Fail(what + " must have 1 to 256 bytes");
}

ScalarType DtypeOf(const json& value, const std::string& what) {
  const std::string& name = String(value, what);
  std::optional<ScalarType> type = scalar_type_from_name(name);
  if (!type) Fail(what + " names no element type: \"" + name + "\"");
  return *type;
}

// A number may be any code from 1 to 65535, named or not; a string must be a name that
// error_from_name finds.
Error ErrorOf(const json& value, const std::string& what) {
  std::optional<Error> error;
  if (value.is_number_integer()) {
    error = static_cast<Error>(Integer(value, 1, 0xFFFF, what));
  } else {
    error = error_from_name(String(value, what));
  }
  // Zero has already failed the range check, but the name "Ok" resolves and has to be refused
  // here, because a fault or failing constant must really fail.
  if (!error || *error == Error::Ok) Fail(what + " names no failing error code");
  return *error;
}

InputSpec ParseInput(const json& value, const std::string& where) {
  if (!value.is_object()) Fail(where + " is not an object");
  CheckKeys(value, {"tag", "dtype", "sizes"}, where);
  InputSpec input;
  // Without a tag, the default set by InputSpec stands.
  if (auto it = value.find("tag"); it != value.end()) {
    const std::string& tag = String(*it, where + " tag");
    if (tag == "Tensor")
      input.tag = Tag::Tensor;
    else if (tag == "Int")
      input.tag = Tag::Int;
    else if (tag == "Double")
      input.tag = Tag::Double;
    else if (tag == "Bool")
      input.tag = Tag::Bool;
    else
      Fail(where + " has an unsupported tag \"" + tag + "\"");
  }
  if (input.tag != Tag::Tensor) {
    if (value.contains("dtype") || value.contains("sizes")) {
      Fail(where + " is a scalar and has no dtype or sizes");
    }
    return input;
  }
  input.dtype = DtypeOf(Member(value, "dtype", where), where + " dtype");
  const json& sizes = Member(value, "sizes", where);
  // An empty array is allowed and describes a tensor of rank 0.
  if (!sizes.is_array() || sizes.size() > kMaxTensorRank) {
    Fail(where + " sizes must be an array of at most 16 sizes");
  }
  // Zero is a valid size. The upper bound makes the cast to int32_t lossless.
  for (const json& size : sizes) {
    input.sizes.push_back(static_cast<int32_t>(
        Integer(size, 0, std::numeric_limits<int32_t>::max(), where + " size")));
  }
  // Dimensions are in plain order, so sizes [1, 1, 3000] get dim_order 0, 1, 2. The rank limit
  // keeps each index within uint8_t.
  for (size_t i = 0; i < input.sizes.size(); ++i)
    input.dim_order.push_back(static_cast<uint8_t>(i));
  return input;
}

void ParseMethods(const json& methods, ProgramSpec& spec) {
  if (!methods.is_object()) Fail("\"methods\" is not an object");
  for (const auto& [name, body] : methods.items()) {
    const std::string where = "method \"" + name + "\"";
    CheckName(name, "a method name");
    if (!body.is_object()) Fail(where + " is not an object");
    CheckKeys(body, {"inputs"}, where);
    auto method = std::make_shared<MethodSpec>();
    method->name = name;
    // A method without "inputs" is valid and takes none.
    if (auto it = body.find("inputs"); it != body.end()) {
      if (!it->is_array() || it->size() > kMaxInputs) {
        Fail(where + " inputs must be an array of at most 64 inputs");
      }
      for (size_t i = 0; i < it->size(); ++i) {
        method->inputs.push_back(ParseInput((*it)[i], where + " input " + std::to_string(i)));
      }
    }
    spec.methods.emplace(name, std::move(method));
  }
}

// Each constant is stored as a method with no inputs and a fixed answer, which is why it can be
// executed by name like any other.
void ParseConstants(const json& constants, ProgramSpec& spec) {
  if (!constants.is_object()) Fail("\"constants\" is not an object");
  for (const auto& [name, value] : constants.items()) {
    const std::string where = "constant \"" + name + "\"";
    CheckName(name, "a constant name");
    // Without this check emplace would keep the method and drop the constant without a word.
    if (spec.methods.count(name) != 0) Fail(where + " is also declared as a method");
    ConstantSpec constant;
    // The spelling in the JSON decides the kind: 5 gives an Int and 5.0 a Double.
    if (value.is_number_integer()) {
      constant.kind = ConstantSpec::Kind::Int;
      // The range is all of int64_t, so what Integer refuses here is an unsigned value above its
      // maximum.
      constant.int_value = Integer(value, std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), where);
    } else if (value.is_number_float()) {
      constant.kind = ConstantSpec::Kind::Double;
      constant.double_value = value.get<double>();
    } else if (value.is_string() &&
               (value == "NaN" || value == "Infinity" || value == "-Infinity")) {
      // JSON has no literal for these; a damaged program may still answer them.
      const std::string& text = value.get_ref<const std::string&>();
      constant.kind = ConstantSpec::Kind::Double;
      constant.double_value = text == "NaN"        ? std::numeric_limits<double>::quiet_NaN()
                              : text == "Infinity" ? std::numeric_limits<double>::infinity()
                                                   : -std::numeric_limits<double>::infinity();
    } else if (value.is_object()) {
      CheckKeys(value, {"error"}, where);
      // Such a constant is declared properly, but its value is an error code instead of a number.
      constant.kind = ConstantSpec::Kind::Failing;
      constant.error = ErrorOf(Member(value, "error", where), where + " error");
    } else {
      Fail(where + " must be an integer, a double, \"NaN\", \"Infinity\", \"-Infinity\" or " +
           "{\"error\": ...}");
    }
    auto method = std::make_shared<MethodSpec>();
    method->name = name;
    method->constant = constant;
    spec.methods.emplace(name, std::move(method));
  }
}

// Needs spec.methods to be complete, constants included, because a fault may name either. Exactly
// one of the three kinds is filled in; optional fields that are absent keep their FaultSpec
// defaults.
FaultSpec ParseFault(const json& value, const ProgramSpec& spec, const std::string& where) {
  if (!value.is_object()) Fail(where + " is not an object");
  CheckKeys(
      value,
      {"method", "call", "error", "output", "hold_until", "index", "rank", "elements", "dtype"},
      where);
  FaultSpec fault;
  fault.method = String(Member(value, "method", where), where + " method");
  if (spec.methods.count(fault.method) == 0) {
    Fail(where + " names an undeclared method \"" + fault.method + "\"");
  }
  if (auto it = value.find("call"); it != value.end()) {
    // Calls are counted from 1, so 0 is refused.
    fault.call = Integer(*it, 1, std::numeric_limits<int64_t>::max(), where + " call");
  }
  // Each contains() adds 0 or 1, so both a fault with no kind and one with several differ from 1.
  const int kinds =
      value.contains("error") + value.contains("output") + value.contains("hold_until");
  if (kinds != 1) {
    Fail(where + " needs exactly one of \"error\", \"output\" and \"hold_until\"");
  }
  // These four keys describe a damaged output. Beside "error" or "hold_until" they would have no
  // effect, so they are refused.
  if (!value.contains("output")) {
    for (const char* key : {"index", "rank", "elements", "dtype"}) {
      if (value.contains(key)) {
        Fail(where + " damages no output and takes no \"" + key + "\"");
      }
    }
  }
  if (value.contains("error")) {
    // Indexing a const JSON object requires the key to be present; the contains() test above
    // ensures it.
    fault.error = ErrorOf(value["error"], where + " error");
    return fault;
  }
  if (value.contains("hold_until")) {
    fault.hold_until = String(value["hold_until"], where + " hold_until");
    // The empty test must come first, as front() needs at least one character. A NUL byte inside
    // the string would cut the path short where it is used as a C string.
    if (fault.hold_until.empty() || fault.hold_until.front() != '/' ||
        fault.hold_until.find('\0') != std::string::npos) {
      Fail(where + " hold_until must be an absolute path");
    }
    return fault;
  }
  // With exactly one kind present and the other two handled, "output" must exist at this point.
  const std::string& output = String(value["output"], where + " output");
  if (output == "none")
    fault.output = OutputFault::NoOutputs;
  else if (output == "non_tensor")
    fault.output = OutputFault::NonTensor;
  else if (output == "wrong_rank")
    fault.output = OutputFault::WrongRank;
  else if (output == "too_few_elements")
    fault.output = OutputFault::TooFewElements;
  else if (output == "wrong_dtype")
    fault.output = OutputFault::WrongDtype;
  else
    Fail(where + " has an unknown output fault \"" + output + "\"");
  // Accepted with every output kind, while the three keys below each belong to a single one.
  if (auto it = value.find("index"); it != value.end()) {
    fault.index = static_cast<size_t>(Integer(*it, 0, kMaxFaultIndex, where + " index"));
  }
  if (auto it = value.find("rank"); it != value.end()) {
    if (fault.output != OutputFault::WrongRank) Fail(where + " takes \"rank\" only for wrong_rank");
    fault.rank = Integer(*it, 0, kMaxTensorRank, where + " rank");
  }
  if (auto it = value.find("elements"); it != value.end()) {
    if (fault.output != OutputFault::TooFewElements) {
      Fail(where + " takes \"elements\" only for too_few_elements");
    }
    fault.elements = Integer(*it, 0, std::numeric_limits<int32_t>::max(), where + " elements");
  }
  if (auto it = value.find("dtype"); it != value.end()) {
    if (fault.output != OutputFault::WrongDtype)
      Fail(where + " takes \"dtype\" only for wrong_dtype");
    fault.dtype = DtypeOf(*it, where + " dtype");
  }
  return fault;
}

ProgramSpec ParseProgram(std::string_view bytes) {
  const json body = ParseBody(bytes, kProgramMagic, "a program file");
  CheckKeys(body, {"kind", "methods", "constants", "params", "requires_data", "faults"},
            "the program");
  ProgramSpec spec;
  spec.kind = String(Member(body, "kind", "the program"), "\"kind\"");
  CheckName(spec.kind, "\"kind\"");
  if (auto it = body.find("methods"); it != body.end()) ParseMethods(*it, spec);
  if (auto it = body.find("constants"); it != body.end()) ParseConstants(*it, spec);
  // Tested after both sections, so 600 methods and 600 constants are refused although neither
  // group passes the limit alone.
  if (spec.methods.size() > kMaxMethods) Fail("more than 1024 methods");
  if (auto it = body.find("params"); it != body.end()) {
    if (!it->is_object()) Fail("\"params\" is not an object");
    // Copied without looking inside. Which parameters make sense depends on the kind of program,
    // which is not judged here.
    spec.params = *it;
  }
  if (auto it = body.find("requires_data"); it != body.end()) {
    if (!it->is_boolean()) Fail("\"requires_data\" is not a boolean");
    spec.requires_data = it->get<bool>();
  }
  if (auto it = body.find("faults"); it != body.end()) {
    if (!it->is_array() || it->size() > kMaxFaults) {
      Fail("\"faults\" must be an array of at most 256 faults");
    }
    for (size_t i = 0; i < it->size(); ++i) {
      spec.faults.push_back(ParseFault((*it)[i], spec, "fault " + std::to_string(i)));
    }
  }
  return spec;
}

}  // namespace

// Catches Invalid and nothing else, so other exceptions, such as running out of memory, pass
// through to the caller.
Result<ProgramSpec> parse_program_file(std::string_view bytes) {
  try {
    return ParseProgram(bytes);
  } catch (const Invalid& invalid) {
    ET_LOG(Error, "Invalid program file: %s", invalid.reason.c_str());
    return Error::InvalidProgram;
  }
}

Result<json> parse_data_file(std::string_view bytes) {
  try {
    const json body = ParseBody(bytes, kDataMagic, "a data file");
    CheckKeys(body, {"params"}, "the data file");
    const json& params = Member(body, "params", "the data file");
    if (!params.is_object()) Fail("\"params\" is not an object");
    // params refers into body, so the result takes its own copy before body is destroyed.
    return params;
  } catch (const Invalid& invalid) {
    ET_LOG(Error, "Invalid data file: %s", invalid.reason.c_str());
    return Error::InvalidProgram;
  }
}

// Compares with ExecuTorch's own type names, so spelling and case must match, as in "Float" or
// "BFloat16". The loop stops before Undefined, which therefore cannot be named.
std::optional<ScalarType> scalar_type_from_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(ScalarType::Undefined); ++i) {
    const auto type = static_cast<ScalarType>(i);
    if (name == executorch::runtime::toString(type)) return type;
  }
  return std::nullopt;
}

std::optional<Error> error_from_name(std::string_view name) {
  // A short name gets the prefix and is looked up again, so "InvalidProgram" and
  // "Error::InvalidProgram" give the same code. The second call already has the prefix, so the
  // recursion ends there.
  if (name.substr(0, 7) != "Error::") {
    std::string qualified = "Error::";
    qualified += name;
    return error_from_name(qualified);
  }
  // Tries each code up to 0x40 and compares its text. Codes without a name share "Error::Unknown",
  // so that name is excluded; otherwise it would match the first gap in the numbering.
  for (uint32_t code = 0; code <= 0x40; ++code) {
    const auto error = static_cast<Error>(code);
    if (name == executorch::runtime::to_string(error) && name != "Error::Unknown") return error;
  }
  return std::nullopt;
}

}  // namespace etref
