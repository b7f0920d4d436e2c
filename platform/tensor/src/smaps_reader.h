#pragma once

// Reads what the kernel says about the process's own mappings, for the tests and benchmarks
// that check where weights lie.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

namespace tensor {

// The line of /proc/self/smaps that starts with `field` (e.g. "VmFlags:") for the mapping
// holding `p`, or "" when there is none.
inline std::string SmapsLineOf(const void* p, std::string_view field) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo, hi;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind(field, 0) == 0) {
      return line;
    }
  }
  return "";
}

}  // namespace tensor
