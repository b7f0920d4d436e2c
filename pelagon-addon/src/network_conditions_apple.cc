/*
 * Turns path monitor updates into cost states, once on request or as a stream of changes. A
 * snapshot builds its own monitor and queue, blocks on a semaphore until the handler has stored a
 * state, then cancels the monitor. The listener keeps its monitor, queue and callback in
 * process-wide state under a mutex. Starting it first takes down whatever ran before, and an
 * update is delivered only while its monitor is still the stored one.
 */
#include "network_conditions_apple.h"

#include <memory>
#include <mutex>
#include <utility>

#include "apple/dispatch.h"

namespace orlix {
namespace {

namespace nw = apple::nw;
namespace dispatch = apple::dispatch;

constexpr char kSnapshotQueueLabel[] = "com.orlix.pelagon.network-conditions.snapshot";
constexpr char kListenerQueueLabel[] = "com.orlix.pelagon.network-conditions.listener";
constexpr std::int64_t kSnapshotTimeoutNs = 500'000'000;

// Shared by one snapshot call and its update handler.
struct NetworkCostSnapshotState {
  // Starts at zero, so the wait blocks until the handler has signalled.
  dispatch::Semaphore semaphore{0};
  std::mutex mutex;
  NetworkCostState state = kNetworkUnknown;
};

struct NetworkCostListenerState {
  nw::PathMonitorRef monitor;
  dispatch::QueueRef queue;
  std::function<void(NetworkCostState)> callback;
  // Has no meaning until `delivered` is true; the duplicate check ignores it before then.
  NetworkCostState last_state = kNetworkUnrestricted;
  bool delivered = false;
};

// Update handlers on dispatch threads may still run while the process exits, so neither is
// ever destroyed.
std::mutex& listener_mutex = *new std::mutex;  // guards listener_state
NetworkCostListenerState& listener_state = *new NetworkCostListenerState;

// Empties the listener state under the lock; the caller cancels and drops what it returns
// after unlocking, so an update handler waiting for the lock is never waited for.
std::pair<nw::PathMonitorRef, dispatch::QueueRef> TakeListener() {
  std::lock_guard lock(listener_mutex);
  auto taken = std::make_pair(std::move(listener_state.monitor), std::move(listener_state.queue));
  listener_state.monitor = nullptr;
  listener_state.queue = nullptr;
  listener_state.callback = nullptr;
  // `last_state` keeps its old value, so clearing this flag is what lets the next listener report
  // an unchanged state.
  listener_state.delivered = false;
  return taken;
}

void ReleaseListener(std::pair<nw::PathMonitorRef, dispatch::QueueRef> taken) {
  if (taken.first) nw::Cancel(taken.first);
}

void OnListenerUpdate(const std::weak_ptr<nw::PathMonitor>& self, const nw::Path& path) {
  const NetworkCostState state = ClassifyNetworkPath(path);
  std::function<void(NetworkCostState)> callback;
  {
    std::lock_guard lock(listener_mutex);
    const nw::PathMonitorRef mine = self.lock();
    if (!mine || listener_state.monitor != mine) return;  // stopped or replaced
    if (listener_state.delivered && listener_state.last_state == state) return;
    listener_state.last_state = state;
    listener_state.delivered = true;
    // Copied so that the function stays alive while it runs, even if it stops the listener and
    // thereby clears the stored one.
    callback = listener_state.callback;
  }
  if (callback) callback(state);
}

}  // namespace

NetworkCostState ClassifyNetworkPath(const nw::Path& path) {
  if (path.status != nw::PathStatus::kSatisfied) return kNetworkUnknown;
  if (path.constrained) return kNetworkConstrained;
  if (path.expensive) return kNetworkMetered;
  return kNetworkUnrestricted;
}

NetworkCostState network_conditions_get_cost_state() {
  // Shared with the handler because an update may still arrive after the wait has timed out and
  // this function has returned.
  auto snapshot = std::make_shared<NetworkCostSnapshotState>();
  dispatch::QueueRef queue = dispatch::QueueCreateSerial(kSnapshotQueueLabel);
  nw::PathMonitorRef monitor = nw::PathMonitorCreate();
  if (!queue || !monitor) return kNetworkUnknown;
  nw::SetUpdateHandler(monitor, [snapshot](const nw::Path& path) {
    const NetworkCostState state = ClassifyNetworkPath(path);
    {
      std::lock_guard lock(snapshot->mutex);
      snapshot->state = state;
    }
    snapshot->semaphore.Signal();
  });
  nw::SetQueue(monitor, queue);
  nw::Start(monitor);
  const bool answered = snapshot->semaphore.Wait(kSnapshotTimeoutNs);
  nw::Cancel(monitor);
  monitor = nullptr;
  queue = nullptr;
  if (!answered) return kNetworkUnknown;
  std::lock_guard lock(snapshot->mutex);
  return snapshot->state;
}

OperationResult network_conditions_start_cost_state_listener(
    std::function<void(NetworkCostState)> callback) {
  if (!callback) return OperationResult::Failure("Network cost state callback is missing.");
  // Comes before anything is created, so a failure below leaves no listener running, whereas a
  // missing callback leaves the old one in place.
  ReleaseListener(TakeListener());

  nw::PathMonitorRef monitor = nw::PathMonitorCreate();
  if (!monitor) return OperationResult::Failure("Failed to create network cost state monitor.");
  dispatch::QueueRef queue = dispatch::QueueCreateSerial(kListenerQueueLabel);
  if (!queue) return OperationResult::Failure("Failed to create network cost state monitor queue.");
  {
    // The state must be stored before the monitor starts: an update that found another monitor
    // here, or none, would be dropped.
    std::lock_guard lock(listener_mutex);
    listener_state.monitor = monitor;
    listener_state.queue = queue;
    listener_state.callback = std::move(callback);
    listener_state.delivered = false;
  }
  // A strong reference inside the monitor's own handler would be a cycle that keeps the monitor
  // alive.
  nw::SetUpdateHandler(monitor, [self = std::weak_ptr(monitor)](const nw::Path& path) {
    OnListenerUpdate(self, path);
  });
  nw::SetQueue(monitor, queue);
  nw::Start(monitor);
  return OperationResult::Success();
}

OperationResult network_conditions_stop_cost_state_listener() {
  ReleaseListener(TakeListener());
  return OperationResult::Success();
}

}  // namespace orlix
