#include "apple/sim/network.h"

#include <deque>
#include <mutex>
#include <utility>

#include "common/dispatch_pool.h"
#include "common/path_monitor.h"

namespace apple::sim::network {
namespace {

struct Held {
  std::weak_ptr<nw::PathMonitor> monitor;
  nw::Path path;
};

// The queues whose labels are kept, the latest ones: the service keeps nothing of a queue or a
// monitor that was released, so neither may this one (a listener restarted for a day does not
// grow), and tests only look at the last few.
constexpr std::size_t kLabelsKept = 64;

struct State {
  std::mutex mutex;
  Settings settings;
  // The monitors not yet released (expired ones are dropped at each creation: a weak reference
  // keeps the monitor's memory, which make_shared allocates with its control block).
  std::vector<std::weak_ptr<nw::PathMonitor>> monitors;
  bool holding = false;
  std::vector<Held> held;
  int created = 0;
  int cancelled = 0;
  std::deque<std::string> labels;  // the last kLabelsKept
};

// Used on dispatch threads, which may still run while the process exits: never destroyed.
State& Get() {
  static State& state = *new State;
  return state;
}

// Queues (or holds) an update; called with the state's mutex held.
void Deliver(State& state, const std::shared_ptr<nw::PathMonitor>& monitor) {
  if (!state.settings.answers) return;
  if (state.holding) {
    state.held.push_back({monitor, state.settings.path});
    return;
  }
  nw::QueueUpdate(monitor, state.settings.path);
}

}  // namespace

void Reset(Settings settings) {
  State& state = Get();
  std::lock_guard lock(state.mutex);
  state.settings = settings;
  state.monitors.clear();
  state.holding = false;
  state.held.clear();
  state.created = state.cancelled = 0;
  state.labels.clear();
}

void SetCreationFailures(bool monitor_creation_fails, bool queue_creation_fails) {
  State& state = Get();
  std::lock_guard lock(state.mutex);
  state.settings.monitor_creation_fails = monitor_creation_fails;
  state.settings.queue_creation_fails = queue_creation_fails;
}

void SetPath(const nw::Path& path) {
  State& state = Get();
  std::lock_guard lock(state.mutex);
  state.settings.path = path;
  for (const auto& weak : state.monitors) {
    auto monitor = weak.lock();
    if (!monitor) continue;
    bool live;
    {
      std::lock_guard monitor_lock(monitor->mutex);
      live = monitor->started && !monitor->cancelled;
    }
    if (live) Deliver(state, monitor);
  }
}

void HoldUpdates() {
  std::lock_guard lock(Get().mutex);
  Get().holding = true;
}

void ReleaseHeldUpdates() {
  State& state = Get();
  std::lock_guard lock(state.mutex);
  state.holding = false;
  for (const Held& held : state.held) {
    if (auto monitor = held.monitor.lock()) nw::QueueUpdate(monitor, held.path);
  }
  state.held.clear();
}

int MonitorsCreated() {
  std::lock_guard lock(Get().mutex);
  return Get().created;
}

int MonitorsCancelled() {
  std::lock_guard lock(Get().mutex);
  return Get().cancelled;
}

std::vector<std::string> QueueLabels() {
  std::lock_guard lock(Get().mutex);
  return {Get().labels.begin(), Get().labels.end()};
}

}  // namespace apple::sim::network

namespace apple::dispatch {

QueueRef QueueCreateSerial(std::string label) {
  auto& state = sim::network::Get();
  std::lock_guard lock(state.mutex);
  if (state.settings.queue_creation_fails) return nullptr;
  if (state.labels.size() == sim::network::kLabelsKept) state.labels.pop_front();
  state.labels.push_back(label);
  return MakeSerialQueue(std::move(label));
}

}  // namespace apple::dispatch

namespace apple::nw {

PathMonitorRef PathMonitorCreate() {
  auto& state = sim::network::Get();
  std::lock_guard lock(state.mutex);
  if (state.settings.monitor_creation_fails) return nullptr;
  auto monitor = std::make_shared<PathMonitor>();
  std::erase_if(state.monitors, [](const auto& weak) { return weak.expired(); });
  state.monitors.push_back(monitor);
  ++state.created;
  return monitor;
}

void Start(const PathMonitorRef& monitor) {
  auto& state = sim::network::Get();
  std::lock_guard lock(state.mutex);
  {
    std::lock_guard monitor_lock(monitor->mutex);
    if (monitor->started || monitor->cancelled) return;
    monitor->started = true;
  }
  sim::network::Deliver(state, monitor);
}

void Cancel(const PathMonitorRef& monitor) {
  {
    auto& state = sim::network::Get();
    std::lock_guard lock(state.mutex);
    ++state.cancelled;
  }
  // No new updates after this; one already queued still runs the handler.
  std::lock_guard lock(monitor->mutex);
  monitor->cancelled = true;
}

}  // namespace apple::nw
