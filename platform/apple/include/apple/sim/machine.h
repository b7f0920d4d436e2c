#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apple/cf_value.h"
#include "apple/mach_host.h"
#include "apple/metal_device.h"
#include "apple/power_sources.h"
#include "apple/proc_usage.h"
#include "apple/sysctl.h"

// The simulated machine behind the apple_sim library for the survey's interfaces (sysctl, Mach
// host, process usage, I/O Kit, power sources, Metal, system log): every figure settable, every
// call able to fail on its own, and every reference taken or given back counted, so tests can
// drive the system code down each of its paths. One process-wide machine; tests reset it
// between cases. Not thread-safe: tests drive it from one thread. Other concepts keep their
// simulated state in headers of their own beside this one.
namespace apple::sim {

// A management-information value: its bytes, or the errno its read fails with.
struct SysctlValue {
  std::string bytes;
  int error = 0;
};

struct Machine {
  // sysctl, by name and by numeric id (absent keys fail with ENOENT).
  std::map<std::string, SysctlValue, std::less<>> sysctl_by_name;
  std::map<std::vector<int>, SysctlValue> sysctl_by_mib;

  // Mach host: a failure code of 0 means the call succeeds.
  std::uint64_t page_size = 16384;
  int page_size_error = 0;
  mach::VmStatistics vm_statistics64;
  int vm_statistics64_error = 0;
  mach::VmStatistics vm_statistics;
  int vm_statistics_error = 0;
  int host_ports_taken = 0;
  int host_ports_released = 0;
  int host_ports_released_unknown = 0;  // releases of a right that was not taken

  // Processes by id (others fail with ESRCH).
  std::map<std::int32_t, proc::RusageInfo> processes;

  // I/O Kit: the platform expert's "model" property (no service when the flag is false).
  bool platform_expert_present = true;
  std::optional<CfValue> platform_model;
  int io_objects_taken = 0;
  int io_objects_released = 0;
  int io_objects_released_unknown = 0;

  // Power sources (nullopt: no information block) and how often they were copied.
  std::optional<iokit::PowerSourcesInfo> power_sources;
  int power_source_queries = 0;

  // Metal (nullopt: no GPU) and how often a device was created.
  std::optional<metal::Device> metal_device;
  int metal_devices_created = 0;

  // Messages sent to the system log, in order.
  std::vector<std::string> nslog;
};

// The simulated machine every apple_sim call reads.
Machine& Current();

// Replaces the machine with an empty one: no sysctl values, no processes, no platform model,
// no power sources, no Metal device, zero statistics, counters at 0.
void Reset();

// Value helpers for the sysctl maps.
SysctlValue Int32(std::int32_t value);
SysctlValue Uint64(std::uint64_t value);
SysctlValue Text(std::string_view text);  // the text and a terminating NUL
SysctlValue Bytes(std::string bytes);     // exactly these bytes
SysctlValue Failure(int error);
SysctlValue Swap(const sysctl::SwapUsage& usage);

void SetByName(std::string_view name, SysctlValue value);
void SetByMib(std::vector<int> mib, SysctlValue value);

// A power-source description whose "Type" is the string `type`.
std::optional<iokit::PowerSourceDescription> SourceOfType(std::string_view type);

}  // namespace apple::sim
