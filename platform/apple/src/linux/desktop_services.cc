// The HID system, the monotonic clock, event taps, the main run loop's sources and the network
// path monitor on Linux. There is no HID system service and no event tap to be had without
// privileges (the system code reaches neither without Accessibility trust, which Linux never
// gives); the clock is CLOCK_MONOTONIC; a path is satisfied when the routing table has a default
// route, and Linux has no expensive or constrained flag to report.
#include <time.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "apple/dispatch.h"
#include "apple/event_tap.h"
#include "apple/hid_system.h"
#include "apple/monotonic_clock.h"
#include "apple/network_path.h"
#include "apple/run_loop.h"
#include "common/dispatch_pool.h"
#include "common/path_monitor.h"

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

namespace apple::cg {

EventTap TapCreateAtSessionHead(TapOptions, std::uint64_t, TapCallback, void*) { return 0; }
void TapEnable(EventTap, bool) {}
bool TapIsEnabled(EventTap) { return false; }
cf::RunLoopSource CreateTapRunLoopSource(EventTap) { return 0; }
void TapRelease(EventTap) {}

}  // namespace apple::cg

namespace apple::cf {

void MainRunLoopAddSource(RunLoopSource) {}
void MainRunLoopRemoveSource(RunLoopSource) {}
void ReleaseRunLoopSource(RunLoopSource) {}

}  // namespace apple::cf

namespace apple::dispatch {

QueueRef QueueCreateSerial(std::string label) { return MakeSerialQueue(std::move(label)); }

}  // namespace apple::dispatch

namespace apple::nw {

namespace {

// Whether /proc/net/route has a default route (destination 0) that is up.
bool HasDefaultRoute() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string interface, destination, gateway, flags;
    if (fields >> interface >> destination >> gateway >> flags && destination == "00000000" &&
        (std::stoul(flags, nullptr, 16) & 0x1) != 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

PathMonitorRef PathMonitorCreate() { return std::make_shared<PathMonitor>(); }

// One update with the path as it is now; changes are not watched.
void Start(const PathMonitorRef& monitor) {
  {
    std::lock_guard lock(monitor->mutex);
    if (monitor->started) return;
    monitor->started = true;
  }
  QueueUpdate(monitor, {HasDefaultRoute() ? PathStatus::kSatisfied : PathStatus::kUnsatisfied,
                        false, false});
}

void Cancel(const PathMonitorRef& monitor) {
  std::lock_guard lock(monitor->mutex);
  monitor->cancelled = true;
}

}  // namespace apple::nw
