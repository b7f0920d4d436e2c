/*
 * Hands out the simulated machine's Metal device and counts it only when there is one.
 */
#include "apple/metal_device.h"

#include "apple/sim/machine.h"

namespace apple::metal {

std::optional<Device> CreateSystemDefaultDevice() {
  auto& machine = sim::Current();
  if (machine.metal_device) ++machine.metal_devices_created;
  return machine.metal_device;
}

}  // namespace apple::metal
