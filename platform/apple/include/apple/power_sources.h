#pragma once

#include <optional>
#include <vector>

#include "apple/cf_value.h"

// The machine's power sources (batteries, UPS) as the power-management service lists them.
namespace apple::iokit {

// One source's description dictionary; `type` is its "Type" value when it has one
// ("InternalBattery", "UPS", ...).
struct PowerSourceDescription {
  std::optional<CfValue> type;
};

// The information block: `sources` is nullopt when its list cannot be copied; a source whose
// description cannot be had is nullopt.
struct PowerSourcesInfo {
  std::optional<std::vector<std::optional<PowerSourceDescription>>> sources;
};

// A copy of the power-source information, or nullopt when the system has none.
std::optional<PowerSourcesInfo> CopyPowerSourcesInfo();

}  // namespace apple::iokit
