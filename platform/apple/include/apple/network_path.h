#pragma once

#include <functional>
#include <memory>

#include "apple/dispatch.h"

// The Network framework's path monitor: the current network path's status and its expensive
// and constrained (Low Data Mode) flags, delivered to an update handler on a dispatch queue.
namespace apple::nw {

enum class PathStatus { kInvalid, kSatisfied, kUnsatisfied, kSatisfiable };

struct Path {
  PathStatus status = PathStatus::kInvalid;
  bool expensive = false;
  bool constrained = false;
};

class PathMonitor;
using PathMonitorRef = std::shared_ptr<PathMonitor>;

// A new monitor, or null when it cannot be made.
PathMonitorRef PathMonitorCreate();

// Set before Start. The handler runs on the monitor's queue, one update at a time; it is
// dropped when the monitor is cancelled.
void SetUpdateHandler(const PathMonitorRef& monitor, std::function<void(const Path&)> handler);
void SetQueue(const PathMonitorRef& monitor, dispatch::QueueRef queue);

// Starts delivering: the current path first, then each change.
void Start(const PathMonitorRef& monitor);

// Stops delivering; updates already queued may still run.
void Cancel(const PathMonitorRef& monitor);

}  // namespace apple::nw
