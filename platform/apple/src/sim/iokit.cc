/*
 * Answers registry lookups and power-source queries from the simulated machine, passing the HID
 * system on to its own functions. A nonzero object from GetMatchingService counts as taken, and
 * ObjectRelease counts it back on the matching side.
 */
#include "apple/iokit_registry.h"
#include "apple/power_sources.h"
#include "apple/sim/machine.h"
#include "sim/hid_service.h"

namespace apple::iokit {
namespace {

constexpr Object kPlatformExpert = 0x2a03;

}  // namespace

Object GetMatchingService(std::string_view class_name) {
  if (class_name == "IOHIDSystem") return sim::hid::MatchHidSystem();
  auto& machine = sim::Current();
  // A lookup that returns 0 takes nothing, so there is nothing to release afterwards.
  if (class_name != "IOPlatformExpertDevice" || !machine.platform_expert_present) return 0;
  ++machine.io_objects_taken;
  return kPlatformExpert;
}

std::optional<CfValue> CreateProperty(Object entry, std::string_view key) {
  // Only the platform expert's "model" is known; another entry or key gives no value.
  if (entry != kPlatformExpert || key != "model") return std::nullopt;
  return sim::Current().platform_model;
}

void ObjectRelease(Object object) {
  auto& machine = sim::Current();
  if (object == sim::hid::kHidSystemObject) {
    sim::hid::ReleaseHidSystem();
  } else if (object == kPlatformExpert) {
    ++machine.io_objects_released;
  } else {
    ++machine.io_objects_released_unknown;
  }
}

std::optional<PowerSourcesInfo> CopyPowerSourcesInfo() {
  auto& machine = sim::Current();
  ++machine.power_source_queries;
  return machine.power_sources;
}

}  // namespace apple::iokit
