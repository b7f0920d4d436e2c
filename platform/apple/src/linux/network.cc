// Serial dispatch queues and the network path monitor on Linux. A path is satisfied when the
// routing table has a default route, and Linux has no expensive or constrained flag to report.
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include "apple/dispatch.h"
#include "apple/network_path.h"
#include "common/dispatch_pool.h"
#include "common/path_monitor.h"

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
