#pragma once

#include <cstdint>

#include "base/expected.h"

// Resource usage of one process (the figures of flavor RUSAGE_INFO_V4 the system reads).
namespace apple::proc {

struct RusageInfo {
  std::uint64_t ri_resident_size = 0;   // bytes resident in memory
  std::uint64_t ri_phys_footprint = 0;  // bytes the process is charged for, swapped ones included
};

// The usage of process `pid`, or the errno of the failure (ESRCH when there is no such process).
base::Expected<RusageInfo, int> PidRusage(std::int32_t pid);

}  // namespace apple::proc
