/*
 * Delivers path updates to a monitor's handler on the monitor's queue, reading both under its
 * mutex.
 */
#include "path_monitor.h"

#include <utility>

namespace apple::nw {

void QueueUpdate(const PathMonitorRef& monitor, const Path& path) {
  dispatch::QueueRef queue;
  {
    std::lock_guard lock(monitor->mutex);
    queue = monitor->queue;
  }
  dispatch::Async(queue, [monitor, path] {
    std::function<void(const Path&)> handler;
    {
      // The handler is copied under the lock and called after it is released: the mutex is not
      // recursive, so a handler that calls SetUpdateHandler would otherwise deadlock.
      std::lock_guard lock(monitor->mutex);
      handler = monitor->handler;
    }
    if (handler) handler(path);
  });
}

void SetUpdateHandler(const PathMonitorRef& monitor, std::function<void(const Path&)> handler) {
  std::lock_guard lock(monitor->mutex);
  monitor->handler = std::move(handler);
}

void SetQueue(const PathMonitorRef& monitor, dispatch::QueueRef queue) {
  std::lock_guard lock(monitor->mutex);
  monitor->queue = std::move(queue);
}

}  // namespace apple::nw
