/*
 * Answers process usage queries from the current simulated machine's process table; a pid with no
 * entry there yields ESRCH.
 */
#include "apple/proc_usage.h"

#include <cerrno>

#include "apple/sim/machine.h"

namespace apple::proc {

base::Expected<RusageInfo, int> PidRusage(std::int32_t pid) {
  const auto& processes = sim::Current().processes;
  auto it = processes.find(pid);
  if (it == processes.end()) return base::Unexpected(ESRCH);
  return it->second;
}

}  // namespace apple::proc
