#pragma once

#include <cstdint>
#include <string>

namespace vocarin {

// Outcome of every operation of the speech-recognition library: code 0 with an empty message
// on success, 1 on failure, -1 for a well-formed request the engine does not support.
struct [[nodiscard]] Result {
  using StatusCode = int32_t;

  Result(StatusCode code, const std::string& message) : code(code), message(message) {}

  StatusCode code;
  std::string message;
};

}  // namespace vocarin
