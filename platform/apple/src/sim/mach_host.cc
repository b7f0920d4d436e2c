/*
 * Answers host port and memory queries from the simulated machine. HostSelf returns the same port
 * name each time but counts a reference, which PortDeallocate is to give back. The three queries
 * accept only that name and return either a configured error or the configured figures.
 */
#include "apple/mach_host.h"

#include "apple/sim/machine.h"

namespace apple::mach {
namespace {

// The simulated host port's name; any other name released is counted as unknown.
constexpr Port kHostPort = 0x103;

}  // namespace

Port HostSelf() {
  ++sim::Current().host_ports_taken;
  return kHostPort;
}

void PortDeallocate(Port port) {
  auto& machine = sim::Current();
  if (port == kHostPort) {
    ++machine.host_ports_released;
  } else {
    ++machine.host_ports_released_unknown;
  }
}

base::Expected<std::uint64_t, int> HostPageSize(Port host) {
  const auto& machine = sim::Current();
  // The port is checked first, so a wrong one gives kKernInvalidArgument even when another error
  // is configured.
  if (host != kHostPort) return base::Unexpected(kKernInvalidArgument);
  if (machine.page_size_error != 0) return base::Unexpected(machine.page_size_error);
  return machine.page_size;
}

base::Expected<VmStatistics, int> HostStatistics64(Port host) {
  const auto& machine = sim::Current();
  if (host != kHostPort) return base::Unexpected(kKernInvalidArgument);
  // Has its own error and figures, apart from those of HostStatistics, so one call can fail while
  // the other answers.
  if (machine.vm_statistics64_error != 0) return base::Unexpected(machine.vm_statistics64_error);
  return machine.vm_statistics64;
}

base::Expected<VmStatistics, int> HostStatistics(Port host) {
  const auto& machine = sim::Current();
  if (host != kHostPort) return base::Unexpected(kKernInvalidArgument);
  if (machine.vm_statistics_error != 0) return base::Unexpected(machine.vm_statistics_error);
  return machine.vm_statistics;
}

}  // namespace apple::mach
