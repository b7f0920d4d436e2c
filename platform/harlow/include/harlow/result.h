#pragma once

#include <cstdint>
#include <string>

namespace harlow {

// Outcome of a model operation: 0 is success, -1 an operation the engine does not implement,
// anything else the engine's own failure code.
struct Result {
  std::int32_t code = 0;
  std::string message;
};

}  // namespace harlow
