// The host's virtual-memory statistics from /proc/meminfo: free pages are MemFree, inactive
// pages what else the kernel could make available (MemAvailable - MemFree), wired pages the
// unevictable ones, and nothing is purgeable. Counts saturate at the 32-bit limit.
#include "apple/mach_host.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "procfs.h"

namespace apple::mach {
namespace {

// Linux has no host port; a fixed name stands for it and nothing is held.
constexpr Port kHostPort = 0x103;

std::uint64_t PageSize() { return static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)); }

std::uint32_t Pages(std::uint64_t bytes, std::uint64_t page_size) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bytes / page_size, std::numeric_limits<std::uint32_t>::max()));
}

base::Expected<VmStatistics, int> ReadStatistics(Port host) {
  if (host != kHostPort) return base::Unexpected(kKernInvalidArgument);
  auto text = linux_fs::ReadFile("/proc/meminfo");
  if (!text) return base::Unexpected(kKernFailure);
  auto info = linux_fs::ParseMeminfo(*text);
  std::uint64_t page_size = PageSize();
  if (!info || page_size == 0) return base::Unexpected(kKernFailure);
  VmStatistics stats;
  stats.free_count = Pages(info->mem_free, page_size);
  stats.active_count = Pages(info->active, page_size);
  stats.inactive_count = Pages(
      info->mem_available > info->mem_free ? info->mem_available - info->mem_free : 0, page_size);
  stats.wire_count = Pages(info->unevictable, page_size);
  stats.purgeable_count = 0;
  return stats;
}

}  // namespace

Port HostSelf() { return kHostPort; }

void PortDeallocate(Port) {}

base::Expected<std::uint64_t, int> HostPageSize(Port host) {
  if (host != kHostPort) return base::Unexpected(kKernInvalidArgument);
  return PageSize();
}

base::Expected<VmStatistics, int> HostStatistics64(Port host) { return ReadStatistics(host); }
base::Expected<VmStatistics, int> HostStatistics(Port host) { return ReadStatistics(host); }

}  // namespace apple::mach
