/*
 * Names a device for display and answers each request for a Metal device with an Unsupported error
 * giving the ordinal.
 */
#include "tensor/device.h"

namespace tensor {

Result<Device> Device::Metal(std::size_t ordinal) {
  return base::Unexpected(
      Error::Unsupported("Metal is not available in this build (asked for device " +
                         std::to_string(ordinal) + "); use the CPU"));
}

std::string Device::Display() const { return kind_ == Kind::kCpu ? "cpu" : "metal"; }

}  // namespace tensor
