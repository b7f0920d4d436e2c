#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cantrel_addon {

// What this build of the add-on supports, for a host deciding whether a bundle is usable
// before loading it. The binding lists the keys in byte order.
struct AddonInfo {
  std::uint32_t api_version = 0;
  std::string engine_version;
  std::string source_revision;  // 40 lower-case hexadecimal characters
  std::vector<std::uint32_t> bundle_schema_versions;
  std::vector<std::string> devices;
  std::vector<std::string> tokenizers;
};

// A fresh record each call, equal every time.
AddonInfo inspect_addon();

}  // namespace cantrel_addon
