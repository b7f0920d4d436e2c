/*
 * Serves sysctl reads from two tables of the current simulated machine, one keyed by name and one
 * by MIB. Both lookups hand what they find to Answer, which picks an errno or passes the bytes to
 * CopyOut.
 */
#include "apple/sysctl.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "apple/sim/machine.h"
#include "sysctl_copy.h"

namespace apple::sysctl {
namespace {

// Null stands for a missing entry. An entry's own non-zero error wins over its bytes.
base::Expected<std::size_t, int> Answer(const sim::SysctlValue* value, std::span<std::byte> out) {
  if (value == nullptr) return base::Unexpected(ENOENT);
  if (value->error != 0) return base::Unexpected(value->error);
  return CopyOut(value->bytes, out);
}

}  // namespace

base::Expected<std::size_t, int> ByName(std::string_view name, std::span<std::byte> out) {
  const auto& values = sim::Current().sysctl_by_name;
  auto it = values.find(name);
  return Answer(it == values.end() ? nullptr : &it->second, out);
}

base::Expected<std::size_t, int> ByMib(std::span<const int> mib, std::span<std::byte> out) {
  const auto& values = sim::Current().sysctl_by_mib;
  auto it = values.find(std::vector<int>(mib.begin(), mib.end()));
  return Answer(it == values.end() ? nullptr : &it->second, out);
}

}  // namespace apple::sysctl
