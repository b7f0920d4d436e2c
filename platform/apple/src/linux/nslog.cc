// The system log's lines go to standard error, in the log's own form:
// "2024-05-01 12:00:00.123 node[4242:4243] message".
#include "apple/nslog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace apple {

void NSLog(std::string_view message) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  // Taken from the same instant as the seconds, so the two parts belong together: 1714564800123 ms
  // since the epoch leaves 123.
  auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  // The message is a view that need not end in a null, so its length is passed as the precision.
  // One call writes the entire line.
  std::fprintf(stderr, "%s.%03lld %s[%d:%ld] %.*s\n", stamp, static_cast<long long>(millis),
               program_invocation_short_name, static_cast<int>(::getpid()),
               static_cast<long>(::syscall(SYS_gettid)), static_cast<int>(message.size()),
               message.data());
}

}  // namespace apple
