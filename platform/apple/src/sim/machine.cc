/*
 * Holds the one simulated machine and builds the sysctl values stored in it. A value is a byte
 * string with an error code; a builder makes it, and SetByName or SetByMib files it, replacing an
 * earlier value under the same key.
 */
#include <cstring>

#include "apple/sim/machine.h"

namespace apple::sim {
namespace {

template <typename T>
SysctlValue BytesOf(const T& value) {
  // Keeps the host's byte order and the type's exact size, so Int32 gives 4 bytes and Uint64 gives
  // 8.
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return {std::move(bytes), 0};
}

}  // namespace

Machine& Current() {
  static Machine machine;
  return machine;
}

void Reset() { Current() = Machine{}; }

SysctlValue Int32(std::int32_t value) { return BytesOf(value); }
SysctlValue Uint64(std::uint64_t value) { return BytesOf(value); }
SysctlValue Swap(const sysctl::SwapUsage& usage) { return BytesOf(usage); }

SysctlValue Text(std::string_view text) {
  std::string bytes(text);
  // The terminator is part of the value: "abc" is stored as 4 bytes. Bytes, by contrast, adds
  // nothing.
  bytes.push_back('\0');
  return {std::move(bytes), 0};
}

SysctlValue Bytes(std::string bytes) { return {std::move(bytes), 0}; }
SysctlValue Failure(int error) { return {{}, error}; }

void SetByName(std::string_view name, SysctlValue value) {
  Current().sysctl_by_name.insert_or_assign(std::string(name), std::move(value));
}

void SetByMib(std::vector<int> mib, SysctlValue value) {
  Current().sysctl_by_mib.insert_or_assign(std::move(mib), std::move(value));
}

std::optional<iokit::PowerSourceDescription> SourceOfType(std::string_view type) {
  return iokit::PowerSourceDescription{CfValue::String(std::string(type))};
}

}  // namespace apple::sim
