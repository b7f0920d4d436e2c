#pragma once

#include <cstdint>
#include <functional>

#include "apple/network_path.h"
#include "operation_result.h"

// What the current network connection costs, from the platform's path monitor: a snapshot and
// a listener of changes.
namespace orlix {

enum NetworkCostState : std::int32_t {
  kNetworkUnrestricted = 0,
  kNetworkMetered = 1,      // expensive
  kNetworkConstrained = 2,  // Low Data Mode
  kNetworkUnknown = 3,
};

// Unknown unless satisfied; constrained before expensive.
NetworkCostState ClassifyNetworkPath(const apple::nw::Path& path);

// The state of the current path, waiting at most 500 ms for the monitor's first answer
// (unknown without one). Blocks the caller.
NetworkCostState network_conditions_get_cost_state();

// Starts (or restarts) the listener: `callback` gets the state once right away and then each
// change, on the listener's serial queue, never under the listener's lock, so it may stop or
// restart the listener itself.
OperationResult network_conditions_start_cost_state_listener(
    std::function<void(NetworkCostState)> callback);
OperationResult network_conditions_stop_cost_state_listener();

}  // namespace orlix
