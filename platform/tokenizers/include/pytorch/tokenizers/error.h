#pragma once

#include <cstdint>

namespace tokenizers {

// Why a tokenizer operation failed. The numbering is stable: callers log it as a number.
enum class Error : uint32_t {
  Ok = 0,
  Internal = 1,
  Uninitialized = 2,
  OutOfRange = 3,
  LoadFailure = 4,
  EncodeFailure = 5,
  Base64DecodeFailure = 6,
  ParseFailure = 7,
  DecodeFailure = 8,
};

}  // namespace tokenizers
