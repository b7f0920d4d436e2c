#pragma once

#include <cstddef>
#include <string>

#include "tensor/error.h"

namespace tensor {

// Where a tensor's elements live. This build computes on the CPU only; the Metal GPU is a
// device it does not have, so asking for it fails instead of silently running on the CPU.
class Device {
 public:
  enum class Kind { kCpu, kMetal };

  static Device Cpu() { return Device(); }
  // Always fails here: "Metal is not available in this build (asked for device {ordinal})".
  static Result<Device> Metal(std::size_t ordinal);

  Kind kind() const { return kind_; }
  bool is_cpu() const { return kind_ == Kind::kCpu; }
  bool is_metal() const { return kind_ == Kind::kMetal; }
  std::string Display() const;
  friend bool operator==(const Device&, const Device&) = default;

 private:
  Device() = default;
  Kind kind_ = Kind::kCpu;
};

}  // namespace tensor
