#pragma once

#include <string>
#include <vector>

#include "apple/network_path.h"

// The simulated network behind apple_sim: the current path, monitors that deliver it on start
// and on each change through their queues, failures of monitor and queue creation, and a hold
// that keeps updates back until tests release them (to run a monitor's handler after it was
// replaced). Safe to drive from any thread.
namespace apple::sim::network {

struct Settings {
  apple::nw::Path path{apple::nw::PathStatus::kSatisfied, false, false};
  bool answers = true;  // false: monitors never deliver anything
  bool monitor_creation_fails = false;
  bool queue_creation_fails = false;
};

// Replaces the settings (and drops held updates and the monitors made so far).
void Reset(Settings settings = {});
// Makes monitor or queue creation fail from now on; the monitors made so far stay.
void SetCreationFailures(bool monitor_creation_fails, bool queue_creation_fails);

// Sets the path; each started monitor not yet cancelled gets an update.
void SetPath(const apple::nw::Path& path);

// Holds updates back instead of queueing them; Release queues the held ones, in order.
void HoldUpdates();
void ReleaseHeldUpdates();

int MonitorsCreated();
int MonitorsCancelled();
// Labels of the serial queues made, in order: the last 64 (a released queue leaves nothing
// behind, as with the service).
std::vector<std::string> QueueLabels();

}  // namespace apple::sim::network
