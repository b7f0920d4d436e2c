// The I/O Kit registry has no Linux counterpart: no service matches (the model identifier
// comes through hw.model instead). Power sources are read from /sys/class/power_supply: a
// battery powering the system is an "InternalBattery", a UPS a "UPS"; mains and USB supplies
// are adapters, not sources.
#include <dirent.h>

#include <memory>
#include <string>

#include "apple/iokit_registry.h"
#include "apple/power_sources.h"
#include "procfs.h"

namespace apple::iokit {
namespace {

constexpr const char* kPowerSupplyDir = "/sys/class/power_supply";

std::string FirstLine(std::optional<std::string> text) {
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

}  // namespace

Object GetMatchingService(std::string_view) { return 0; }

std::optional<CfValue> CreateProperty(Object, std::string_view) { return std::nullopt; }

void ObjectRelease(Object) {}

std::optional<PowerSourcesInfo> CopyPowerSourcesInfo() {
  PowerSourcesInfo info;
  info.sources.emplace();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(kPowerSupplyDir), ::closedir);
  if (!dir) return info;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    std::string base = std::string(kPowerSupplyDir) + "/" + name + "/";
    std::string type = FirstLine(linux_fs::ReadFile(base + "type", 256));
    std::string scope = FirstLine(linux_fs::ReadFile(base + "scope", 256));
    if (type == "Battery" && scope != "Device") {
      info.sources->push_back(PowerSourceDescription{CfValue::String("InternalBattery")});
    } else if (type == "UPS") {
      info.sources->push_back(PowerSourceDescription{CfValue::String("UPS")});
    }
  }
  return info;
}

}  // namespace apple::iokit
