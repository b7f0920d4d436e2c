// The HID system and the monotonic clock on Linux. There is no HID system service to be had
// without privileges (the system code reaches none without Accessibility trust, which Linux
// never gives), so every HID call answers that the service is not found; the clock is
// CLOCK_MONOTONIC.
#include <time.h>

#include "apple/hid_system.h"
#include "apple/monotonic_clock.h"

namespace apple {

std::uint64_t MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace apple

namespace apple::iokit {

constexpr int kNotFound = -536870160;  // no such service

int ServiceOpen(Object, std::uint32_t, Connect*) { return kNotFound; }
int ServiceClose(Connect) { return kNotFound; }
int HidGetModifierLockState(Connect, int, bool*) { return kNotFound; }
int HidSetModifierLockState(Connect, int, bool) { return kNotFound; }

}  // namespace apple::iokit
