#pragma once

#include <functional>
#include <mutex>

#include "apple/network_path.h"

// The path monitor object both layers share; each layer decides when paths are delivered.
namespace apple::nw {

class PathMonitor {
 public:
  std::mutex mutex;  // guards the fields below
  std::function<void(const Path&)> handler;
  dispatch::QueueRef queue;
  bool started = false;
  bool cancelled = false;
};

// Queues one update of `path` on the monitor's queue. The queued update keeps the monitor
// alive and takes the handler when it runs, so one queued before a cancel or a release still
// reaches the handler, as with the real monitor.
void QueueUpdate(const PathMonitorRef& monitor, const Path& path);

}  // namespace apple::nw
