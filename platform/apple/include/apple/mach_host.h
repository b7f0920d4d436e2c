#pragma once

#include <cstdint>

#include "base/expected.h"

// The host port and the virtual-memory statistics the kernel keeps for the whole machine.
namespace apple::mach {

// A send right to the host port. Every right taken with HostSelf is given back with
// PortDeallocate; a right of 0 is no right.
using Port = std::uint32_t;

// Kernel return codes the callers tell apart.
inline constexpr int kKernSuccess = 0;
inline constexpr int kKernInvalidArgument = 4;
inline constexpr int kKernFailure = 5;

// Page counts of the virtual-memory statistics (32-bit, as the kernel keeps them).
struct VmStatistics {
  std::uint32_t free_count = 0;
  std::uint32_t active_count = 0;
  std::uint32_t inactive_count = 0;
  std::uint32_t wire_count = 0;
  std::uint32_t purgeable_count = 0;
};

Port HostSelf();
void PortDeallocate(Port port);

// The size of a virtual-memory page in bytes, or the kernel return code of the failure.
base::Expected<std::uint64_t, int> HostPageSize(Port host);

// The current statistics through the 64-bit interface (flavor HOST_VM_INFO64) and through the
// older 32-bit one (flavor HOST_VM_INFO); each fails on its own.
base::Expected<VmStatistics, int> HostStatistics64(Port host);
base::Expected<VmStatistics, int> HostStatistics(Port host);

}  // namespace apple::mach
