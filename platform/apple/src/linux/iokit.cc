// The I/O Kit registry has no Linux counterpart: no service matches (the model identifier
// comes through hw.model instead). Power sources come from /sys/class/power_supply.
#include <dirent.h>

#include <memory>
#include <string>

#include "apple/iokit_registry.h"
#include "apple/power_sources.h"
#include "procfs.h"

namespace apple::iokit {

Object GetMatchingService(std::string_view) { return 0; }

std::optional<CfValue> CreateProperty(Object, std::string_view) { return std::nullopt; }

void ObjectRelease(Object) {}

std::optional<PowerSourcesInfo> CopyPowerSourcesInfo() {
  return linux_fs::PowerSourcesIn("/sys/class/power_supply");
}

}  // namespace apple::iokit

namespace apple::linux_fs {
namespace {

// Sysfs attributes end in a newline, which is cut here; text without one is kept whole. An
// unreadable file becomes empty text, which matches no type or scope below.
std::string FirstLine(const std::optional<std::string>& text) {
  if (!text) return {};
  return text->substr(0, text->find('\n'));
}

}  // namespace

iokit::PowerSourcesInfo PowerSourcesIn(const std::string& directory) {
  iokit::PowerSourcesInfo info;
  // Makes the list present but empty, so a directory that cannot be opened yields no sources
  // rather than an absent list.
  info.sources.emplace();
  // The deleter closes the directory on return and is not run when opendir gave null.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return info;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    const std::string base = directory + "/" + name + "/";
    const std::string type = FirstLine(ReadFile(base + "type", 256));
    const std::string scope = FirstLine(ReadFile(base + "scope", 256));
    // Many batteries have no scope file, so a missing scope counts as a system battery. Only
    // "Device", the battery of a peripheral, is left out.
    if (type == "Battery" && scope != "Device") {
      info.sources->push_back(iokit::PowerSourceDescription{CfValue::String("InternalBattery")});
    } else if (type == "UPS") {
      info.sources->push_back(iokit::PowerSourceDescription{CfValue::String("UPS")});
    }
  }
  return info;
}

}  // namespace apple::linux_fs
