#pragma once

#include <cstdint>

namespace executorch::runtime {

// A loaded program. Callers reach programs through extension::Module; this class carries the
// verification levels Module::load accepts.
class Program final {
 public:
  // How much of a program file is checked when it loads.
  enum class Verification : uint8_t {
    // Just enough to run it safely.
    Minimal,
    // Also the internal consistency of every table.
    InternalConsistency,
  };

  Program() = delete;
};

}  // namespace executorch::runtime
