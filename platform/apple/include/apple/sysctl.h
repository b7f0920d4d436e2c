#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/expected.h"

// The kernel's management information base: values read by dotted name or by numeric id.
namespace apple::sysctl {

// Numeric ids the system reads (top level, then second level).
inline constexpr int kCtlVm = 2;
inline constexpr int kCtlHw = 6;
inline constexpr int kHwMemsize = 24;
inline constexpr int kVmSwapusage = 5;

// Copies the value called `name` into `out` and answers the number of bytes written, or the
// errno of the failure: ENOENT for an unknown name, ENOMEM when `out` is too small. An empty
// `out` asks only for the value's size (nothing is written).
base::Expected<std::size_t, int> ByName(std::string_view name, std::span<std::byte> out);

// The same for a numeric id such as {kCtlHw, kHwMemsize}.
base::Expected<std::size_t, int> ByMib(std::span<const int> mib, std::span<std::byte> out);

// The swap-usage record behind {kCtlVm, kVmSwapusage} (32 bytes, this layout).
struct SwapUsage {
  std::uint64_t xsu_total = 0;
  std::uint64_t xsu_avail = 0;
  std::uint64_t xsu_used = 0;
  std::uint32_t xsu_pagesize = 0;
  bool xsu_encrypted = false;
};
static_assert(sizeof(SwapUsage) == 32);

}  // namespace apple::sysctl
