#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The system's default Metal GPU, as far as the hardware survey asks about it.
namespace apple::metal {

// GPU families are numbered as Metal numbers them (Apple family N is 1000 + N).
struct Device {
  std::optional<std::string> name;  // nullopt when the device reports none
  std::vector<int> families;        // every family the device supports
  std::uint64_t recommended_max_working_set_size = 0;

  bool SupportsFamily(int family) const {
    return std::find(families.begin(), families.end(), family) != families.end();
  }
};

// The default device, or nullopt when the machine has no Metal GPU.
std::optional<Device> CreateSystemDefaultDevice();

}  // namespace apple::metal
