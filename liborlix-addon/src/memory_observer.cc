/*
 * Turns kernel, sysctl and Metal readings into signed byte counts, with -1 standing for a failed
 * measurement. Calls run from the exported _Mac functions and MemoryObserver down to
 * AppleMetalObserver, which combines the free functions and the file-local helpers; per-process
 * memory goes the other way, from MemoryObserver to an exported function. Nothing is kept between
 * calls, so figures combined in one answer may come from slightly different moments. Code that
 * combines readings therefore tests each for failure before the arithmetic and clamps differences
 * at 0.
 */
#include "memory_observer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <optional>

#include "apple/mach_host.h"
#include "apple/metal_device.h"
#include "apple/nslog.h"
#include "apple/proc_usage.h"
#include "apple/sysctl.h"
#include "system_queries.h"

namespace zemlo_utils {
namespace {

using internal::HostPort;

constexpr std::int64_t kError = kRamMeterErrorCode;
// The smallest value that no longer fits a signed 64-bit count: a figure with this bit set would
// turn negative in the cast and read as an error.
constexpr std::uint64_t kTopBit = std::uint64_t{1} << 63;

// The page size and the 64-bit statistics, read under one host port; nullopt after writing
// what failed.
struct HostVm {
  std::uint64_t page_size = 0;
  apple::mach::VmStatistics stats;
};

std::optional<HostVm> ReadHostVm64() {
  // Owned by this scope, so both failure returns give the port back as well.
  HostPort host;
  HostVm vm;
  auto page_size = apple::mach::HostPageSize(host.get());
  if (!page_size) {
    std::fputs("Failed to get host page size.\n", stderr);
    return std::nullopt;
  }
  vm.page_size = *page_size;
  auto stats = apple::mach::HostStatistics64(host.get());
  if (!stats) {
    std::fputs("Failed to get 64-bit VM statistics.\n", stderr);
    return std::nullopt;
  }
  vm.stats = *stats;
  return vm;
}

// Widening the first operand makes the whole sum 64-bit. Three 32-bit counts at their maximum add
// up to 12884901885, which would wrap otherwise.
std::uint64_t AvailablePages(const apple::mach::VmStatistics& stats) {
  return std::uint64_t{stats.free_count} + stats.inactive_count + stats.purgeable_count;
}

bool ReadSwapUsage(apple::sysctl::SwapUsage* usage) {
  const int mib[] = {apple::sysctl::kCtlVm, apple::sysctl::kVmSwapusage};
  int error = 0;
  if (!internal::ReadByMib(mib, usage, &error)) {
    internal::PrintSystemError("sysctl failed", error);
    return false;
  }
  return true;
}

}  // namespace

std::int64_t count_available_physical_ram() {
  auto vm = ReadHostVm64();
  if (!vm) return kError;
  const std::uint64_t pages = AvailablePages(vm->stats);
  // Tests the product before it is formed: it fits exactly when pages <= max / page_size. Zero has
  // to be ruled out first because it would be the divisor. A page size of 2^40 allows 8388607
  // pages.
  if (vm->page_size == 0 ||
      pages >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / vm->page_size) {
    std::fputs("Available physical memory exceeds the supported range.\n", stderr);
    return kError;
  }
  return static_cast<std::int64_t>(pages * vm->page_size);
}

// A reading that fails answers false, so false means no shortfall was established, not that the
// memory is certain to be there.
bool will_malloc_fail(std::uint64_t bytes) {
  std::uint64_t available = 0;
  {
    HostPort host;
    auto page_size = apple::mach::HostPageSize(host.get());
    if (!page_size) {
      std::fputs("Failed to get host page size.\n", stderr);
      return false;
    }
    // A different call from the one ReadHostVm64 makes, so this check does not depend on the
    // 64-bit statistics.
    auto stats = apple::mach::HostStatistics(host.get());
    if (!stats) {
      std::fputs("Failed to get VM statistics.\n", stderr);
      return false;
    }
    available = AvailablePages(*stats) * *page_size;
  }
  // Skips the swap reading when memory alone is enough, and keeps the subtraction below from
  // wrapping.
  if (bytes <= available) return false;
  apple::sysctl::SwapUsage swap;
  if (!ReadSwapUsage(&swap)) return false;
  // An excess equal to the free swap still fits. With 409600 bytes available and 1000 bytes of
  // swap free, a request for 410600 gives false and one for 410601 gives true.
  return bytes - available > swap.xsu_total - swap.xsu_used;
}

bool get_system_swap_usage(std::uint64_t* used, std::uint64_t* total) {
  apple::sysctl::SwapUsage swap;
  if (!ReadSwapUsage(&swap)) return false;
  *used = swap.xsu_used;
  *total = swap.xsu_total;
  return true;
}

float GetCpuUsage(std::int32_t pid, std::int32_t /*second*/) {
  if (pid <= 0) {
    std::cerr << "Failed to get CPU usage for PID '" << pid << "' since PID must be positive!"
              << std::endl;
  } else {
    std::cerr << "GetCpuUsage not yet implemented for Mac!" << std::endl;
  }
  return kCpuUsageErrorCode;
}

std::int64_t AppleMetalObserver::getMachinePhysicalRAM() {
  const int mib[] = {apple::sysctl::kCtlHw, apple::sysctl::kHwMemsize};
  std::uint64_t bytes = 0;
  int error = 0;
  if (!internal::ReadByMib(mib, &bytes, &error)) {
    internal::PrintSystemError("sysctl", error);
    return kError;
  }
  return static_cast<std::int64_t>(bytes);
}

std::int64_t AppleMetalObserver::getAvailableRAM() { return count_available_physical_ram(); }

std::int64_t AppleMetalObserver::getUsedRAM() {
  const std::int64_t physical = getMachinePhysicalRAM();
  const std::int64_t available = getAvailableRAM();
  // Has to precede the subtraction: an available figure of -1 would otherwise yield physical + 1,
  // which looks like a real measurement.
  if (physical < 0 || available < 0) return kError;
  // The two figures are measured separately, so available can come out larger; a negative
  // difference would be taken for an error.
  return std::max<std::int64_t>(physical - available, 0);
}

std::int64_t AppleMetalObserver::getMachinePhysicalVRAM() {
  auto device = apple::metal::CreateSystemDefaultDevice();
  if (!device) {
    apple::NSLog("Metal is not supported on this device");
    return kError;
  }
  const std::uint64_t working_set = device->recommended_max_working_set_size;
  if (working_set & kTopBit) {
    apple::NSLog("Metal recommended working set exceeds the supported range");
    return kError;
  }
  return static_cast<std::int64_t>(working_set);
}

std::int64_t AppleMetalObserver::getGlobalUserWireLimit() {
  std::uint64_t limit = 0;
  int error = 0;
  if (!internal::ReadByName("vm.global_user_wire_limit", &limit, &error)) {
    internal::PrintSystemError("sysctl vm.global_user_wire_limit", error);
    return kError;
  }
  return static_cast<std::int64_t>(limit);
}

std::int64_t AppleMetalObserver::getSystemWiredMemory() {
  auto vm = ReadHostVm64();
  if (!vm) return kError;
  // A product that wraps is as far out of range as one with the top bit set.
  std::uint64_t wired = 0;
  // Testing the top bit alone would miss a full wrap: 2^31 pages of 2^33 bytes make 2^64, which is
  // stored as 0 and would pass as no wired memory.
  if (__builtin_mul_overflow(std::uint64_t{vm->stats.wire_count}, vm->page_size, &wired) ||
      (wired & kTopBit)) {
    std::fputs("System wired memory exceeds the supported range.\n", stderr);
    return kError;
  }
  return static_cast<std::int64_t>(wired);
}

bool AppleMetalObserver::willFailToAllocate(std::int64_t bytes) {
  // A negative request becomes a huge unsigned one (-1 turns into 2^64 - 1), so it is reported as
  // failing once the readings succeed.
  return will_malloc_fail(static_cast<std::uint64_t>(bytes));
}

std::int64_t MemoryObserver::getMachinePhysicalRAM() {
  return AppleMetalObserver::getMachinePhysicalRAM();
}

std::int64_t MemoryObserver::getAvailableRAM() const {
  return AppleMetalObserver::getAvailableRAM();
}

std::int64_t MemoryObserver::getUsedRAM() const { return AppleMetalObserver::getUsedRAM(); }

std::int64_t MemoryObserver::getProcessUsedRAM(std::int32_t pid) {
  if (pid <= 0) {
    std::cerr << "Failed to get used RAM for PID '" << pid << "' since PID must be positive!"
              << std::endl;
    return kError;
  }
  return getProcessUsedRAM_Mac(pid);
}

std::int64_t MemoryObserver::getMachinePhysicalVRAM() {
  return AppleMetalObserver::getMachinePhysicalVRAM();
}

std::int64_t MemoryObserver::getAvailableVRAM() const {
  // All three readings are taken, each writing its own failure.
  const std::int64_t vram = AppleMetalObserver::getMachinePhysicalVRAM();
  const std::int64_t limit = AppleMetalObserver::getGlobalUserWireLimit();
  const std::int64_t wired = AppleMetalObserver::getSystemWiredMemory();
  // A failed reading would otherwise hide in the result: a limit of -1 would clamp to a headroom
  // of 0, and a wired figure of -1 would add a byte.
  if (vram < 0 || limit < 0 || wired < 0) return kError;
  const std::int64_t headroom = std::max<std::int64_t>(limit - wired, 0);
  return std::min(headroom, vram);
}

std::pair<orlix::system::Result, std::vector<orlix::system::GpuLiveMemoryResult>>
MemoryObserver::getAvailableVRAMByDevice() {
  // The empty list comes with an error code, so callers must test the result before reading the
  // list as "no devices".
  return {orlix::system::Result{orlix::system::ResultCode::Error, "Not implemented"}, {}};
}

bool MemoryObserver::willFailToAllocate(std::int64_t bytes) const {
  return AppleMetalObserver::willFailToAllocate(bytes);
}

}  // namespace zemlo_utils

std::int64_t getMachinePhysicalRAM_Mac() {
  return zemlo_utils::AppleMetalObserver::getMachinePhysicalRAM();
}

std::int64_t getAvailableRAM_Mac() { return zemlo_utils::AppleMetalObserver::getAvailableRAM(); }

std::int64_t getUsedRAM_Mac() { return zemlo_utils::AppleMetalObserver::getUsedRAM(); }

std::int64_t getMachinePhysicalVRAM_Mac() {
  return zemlo_utils::AppleMetalObserver::getMachinePhysicalVRAM();
}

std::int64_t getAvailableVRAM_Mac() { return zemlo_utils::MemoryObserver{}.getAvailableVRAM(); }

std::int64_t getProcessUsedRAM_Mac(std::int32_t pid) {
  auto usage = apple::proc::PidRusage(pid);
  if (!usage) {
    std::cerr << "Failed to retrieve resource usage for pid " << pid << std::endl;
    return zemlo_utils::kRamMeterErrorCode;
  }
  // Either figure can be the larger: 300 resident with a footprint of 500 gives 500, while 700
  // with 500 gives 700.
  return static_cast<std::int64_t>(std::max(usage->ri_resident_size, usage->ri_phys_footprint));
}

std::string formatBytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"Bytes", "KB", "MB", "GB", "TB"};
  // Indexed in step with kUnits; a new unit needs an entry in both and a higher cap below.
  static constexpr double kDivisors[] = {1.0, 1e3, 1e6, 1e9, 1e12};
  if (bytes == 0) return "0 Bytes";
  std::size_t i = 0;
  // Negative counts have no logarithm; they keep index 0 and print as plain bytes.
  if (bytes > 0) {
    const double exponent = std::floor(std::log(static_cast<double>(bytes)) / std::log(1024.0));
    // For 1500 the exponent is 1, giving 1.50 KB. The cap keeps the index inside the tables: 2^50
    // would give 5 but is shown as 1125.90 TB.
    i = std::min<std::size_t>(static_cast<std::size_t>(exponent), 4);
  }
  if (i == 0) return std::to_string(bytes) + " Bytes";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", static_cast<double>(bytes) / kDivisors[i], kUnits[i]);
  return text;
}
