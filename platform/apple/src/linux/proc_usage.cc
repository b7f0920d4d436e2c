// A process's usage from /proc/<pid>/status: resident size is VmRSS, the footprint the
// anonymous memory it is charged for, resident or swapped (RssAnon + VmSwap).
#include "apple/proc_usage.h"

#include <cerrno>
#include <iterator>
#include <optional>
#include <string>

#include "procfs.h"

namespace apple::proc {

base::Expected<RusageInfo, int> PidRusage(std::int32_t pid) {
  if (pid <= 0) return base::Unexpected(ESRCH);
  auto status = linux_fs::ReadFile("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
  if (!status) return base::Unexpected(errno == ENOENT ? ESRCH : errno);
  // A process without an address space (a kernel thread, a zombie) lists no figures: 0.
  static constexpr std::string_view kKeys[] = {"VmRSS", "RssAnon", "VmSwap"};
  std::optional<std::uint64_t> kb[std::size(kKeys)];
  linux_fs::FieldValues(*status, kKeys, kb);
  RusageInfo info;
  info.ri_resident_size = kb[0].value_or(0) * 1024;
  info.ri_phys_footprint = (kb[1].value_or(0) + kb[2].value_or(0)) * 1024;
  return info;
}

}  // namespace apple::proc
