#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "export.h"
#include "system_records.h"

// Memory meters: physical, available and used RAM, the GPU's memory budget and headroom, a
// process's memory and the allocation check. Every call asks the system afresh; a failed
// measurement answers -1 after writing what failed to standard error (or the system log).
namespace zemlo_utils {

// The error value of every byte count.
inline constexpr std::int64_t kRamMeterErrorCode = -1;
// The error value of the CPU-usage meter.
inline constexpr float kCpuUsageErrorCode = -1.0f;

// Bytes of free, inactive and purgeable memory.
std::int64_t count_available_physical_ram();
// Whether `bytes` exceed the available memory by more than the free swap space.
bool will_malloc_fail(std::uint64_t bytes);
// Used and total swap bytes; false (outputs untouched) when they cannot be read.
bool get_system_swap_usage(std::uint64_t* used, std::uint64_t* total);
// No CPU-usage measurement exists on this platform: always -1.
float GetCpuUsage(std::int32_t pid, std::int32_t second);

// The macOS and Metal implementation of the meters.
class AppleMetalObserver {
 public:
  static std::int64_t getMachinePhysicalRAM();
  static std::int64_t getAvailableRAM();
  static std::int64_t getUsedRAM();
  // Metal's recommended working set of the default GPU.
  static std::int64_t getMachinePhysicalVRAM();
  // The most memory user space may wire, and the memory wired now.
  static std::int64_t getGlobalUserWireLimit();
  static std::int64_t getSystemWiredMemory();
  static bool willFailToAllocate(std::int64_t bytes);
};

// The facade the add-on calls; it holds no state, any instance serves.
class MemoryObserver {
 public:
  static std::int64_t getMachinePhysicalRAM();
  std::int64_t getAvailableRAM() const;
  std::int64_t getUsedRAM() const;
  // -1 for an id that is not positive, without asking the system.
  static std::int64_t getProcessUsedRAM(std::int32_t pid);
  static std::int64_t getMachinePhysicalVRAM();
  // The GPU memory still available: the smaller of the wire limit's headroom over wired memory
  // (never below 0) and Metal's working set.
  std::int64_t getAvailableVRAM() const;
  // Per-device figures are not measured on this platform.
  static std::pair<orlix::system::Result, std::vector<orlix::system::GpuLiveMemoryResult>>
  getAvailableVRAMByDevice();
  bool willFailToAllocate(std::int64_t bytes) const;
};

}  // namespace zemlo_utils

// The meters by name, for hosts that load the library directly.
ORLIX_EXPORT std::int64_t getMachinePhysicalRAM_Mac();
ORLIX_EXPORT std::int64_t getAvailableRAM_Mac();
ORLIX_EXPORT std::int64_t getUsedRAM_Mac();
ORLIX_EXPORT std::int64_t getMachinePhysicalVRAM_Mac();
ORLIX_EXPORT std::int64_t getAvailableVRAM_Mac();
// The resource-usage step alone: no check of the id.
ORLIX_EXPORT std::int64_t getProcessUsedRAM_Mac(std::int32_t pid);
// A readable size: the unit is chosen by powers of 1024, the figure divided by powers of 1000
// ("1.50 KB" for 1500, "17.18 GB" for 16 GiB), as hosts already display it.
ORLIX_EXPORT std::string formatBytes(std::int64_t bytes);
