#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executorch/runtime/core/error.h"
#include "executorch/runtime/core/exec_aten/exec_aten.h"
#include "executorch/runtime/core/result.h"
#include "executorch/runtime/core/tag.h"

// The program files of this runtime. A program file is one magic line followed by a JSON
// object that names a compiled-in reference program and declares its methods:
//
//   ETREF-PROGRAM 1
//   {"kind": "echo",
//    "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [16000]}]}},
//    "constants": {"vocab_size": 1025, "window_stride": 0.01,
//                  "broken": {"error": "InvalidState"}},
//    "params": {...},                  // the kind's own parameters
//    "requires_data": false,           // true: a data file must be given
//    "faults": [{"method": "forward", "call": 2, "error": "Internal"},
//               {"method": "forward", "output": "wrong_rank", "index": 0, "rank": 2},
//               {"method": "forward", "call": 3, "hold_until": "/tmp/run-3.go"}]}
//
// Input "sizes" are the planned (largest) sizes of a tensor input; its rank is their count.
// An input may instead be {"tag": "Int"} (or "Double", "Bool") for a scalar. A constant is an
// integer, a double (a JSON number with a fraction or exponent, or one of the strings "NaN",
// "Infinity" and "-Infinity") or a failing method.
//
// A fault applies to one call of a method, counted from 1 per loaded module ("call"), or to
// every call when "call" is absent. It fails the call with "error", or damages the outputs:
// "none" (no outputs), "non_tensor" (output "index" becomes an Int), "wrong_rank" (to
// "rank", default one less or, for rank < 2, one more), "too_few_elements" (to "elements",
// default one less, keeping the rank) or "wrong_dtype" (to "dtype", default another type of
// the same element size; sizes shrink to stay within the buffer), or holds the call before it
// runs until a file exists at the absolute path "hold_until", so that a test knows the caller
// is inside the call while it acts, and lets it go by creating the file. A hold not released
// within kMaxHoldSeconds fails the call with Internal.
//
// A data file is one magic line followed by {"params": {...}}, merged over the program's.
namespace etref {

inline constexpr std::string_view kProgramMagic = "ETREF-PROGRAM 1";
inline constexpr std::string_view kDataMagic = "ETREF-DATA 1";
// Files larger than this are refused before they are parsed.
inline constexpr size_t kMaxFileBytes = size_t{64} << 20;
inline constexpr size_t kMaxTensorRank = 16;
inline constexpr int kMaxHoldSeconds = 60;

struct InputSpec {
  executorch::runtime::Tag tag = executorch::runtime::Tag::Tensor;
  executorch::aten::ScalarType dtype = executorch::aten::ScalarType::Float;
  std::vector<int32_t> sizes;      // planned sizes (upper bounds), tensors only
  std::vector<uint8_t> dim_order;  // 0, 1, ..., rank - 1
};

struct ConstantSpec {
  enum class Kind { Int, Double, Failing };
  Kind kind = Kind::Int;
  int64_t int_value = 0;
  double double_value = 0.0;
  executorch::runtime::Error error = executorch::runtime::Error::Ok;
};

struct MethodSpec {
  std::string name;
  std::vector<InputSpec> inputs;
  std::optional<ConstantSpec> constant;  // set for constant methods (no inputs, one value)
};

enum class OutputFault { None, NoOutputs, NonTensor, WrongRank, TooFewElements, WrongDtype };

struct FaultSpec {
  std::string method;
  int64_t call = 0;  // 1-based call number; 0 = every call
  executorch::runtime::Error error = executorch::runtime::Error::Ok;
  OutputFault output = OutputFault::None;
  size_t index = 0;
  std::optional<int64_t> rank;
  std::optional<int64_t> elements;
  std::optional<executorch::aten::ScalarType> dtype;
  std::string hold_until;  // non-empty for a hold
};

struct ProgramSpec {
  std::string kind;
  nlohmann::json params = nlohmann::json::object();
  std::map<std::string, std::shared_ptr<const MethodSpec>, std::less<>> methods;
  std::vector<FaultSpec> faults;
  bool requires_data = false;
};

// Parses a whole program file (magic line included). InvalidProgram, with the reason logged
// at Error level, for anything that is not a well-formed program file.
executorch::runtime::Result<ProgramSpec> parse_program_file(std::string_view bytes);

// Parses a whole data file; returns its params object. InvalidProgram as above.
executorch::runtime::Result<nlohmann::json> parse_data_file(std::string_view bytes);

// "Float" -> ScalarType::Float etc.; nullopt for names outside the table.
std::optional<executorch::aten::ScalarType> scalar_type_from_name(std::string_view name);
// "InvalidArgument" or "Error::InvalidArgument" -> Error::InvalidArgument; nullopt otherwise.
std::optional<executorch::runtime::Error> error_from_name(std::string_view name);

}  // namespace etref
