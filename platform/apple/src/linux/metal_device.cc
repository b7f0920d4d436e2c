// Linux machines have no Metal GPU.
#include "apple/metal_device.h"

namespace apple::metal {

std::optional<Device> CreateSystemDefaultDevice() { return std::nullopt; }

}  // namespace apple::metal
