// The Linux layer against this machine, checked with the kernel's own interfaces.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "apple/mach_host.h"
#include "apple/metal_device.h"
#include "apple/nslog.h"
#include "apple/proc_usage.h"
#include "apple/sysctl.h"

namespace {

TEST(LinuxLayer, PhysicalMemoryMatchesSysinfoByNameAndByMib) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  // The kernel counts memory in units of mem_unit bytes, so both factors are needed; widening
  // first keeps the product in 64 bits.
  const std::uint64_t expected = std::uint64_t{info.totalram} * info.mem_unit;
  std::uint64_t by_name = 0, by_mib = 0;
  // Viewing the one integer as bytes offers an 8-byte buffer, and the call answers how many bytes
  // the value takes.
  auto n = apple::sysctl::ByName("hw.memsize", std::as_writable_bytes(std::span(&by_name, 1)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  const int mib[] = {apple::sysctl::kCtlHw, apple::sysctl::kHwMemsize};
  ASSERT_TRUE(apple::sysctl::ByMib(mib, std::as_writable_bytes(std::span(&by_mib, 1))));
  EXPECT_EQ(by_name, expected);
  EXPECT_EQ(by_mib, expected);
}

TEST(LinuxLayer, AnswersSizesAndRefusesShortBuffersAndUnknownNames) {
  // An empty buffer asks for the size alone and is not refused as too short.
  auto size = apple::sysctl::ByName("hw.cputype", {});
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 4u);
  // Two bytes cannot hold the four-byte value, so the call must fail instead of cutting it.
  std::array<std::byte, 2> tiny{};
  auto short_read = apple::sysctl::ByName("hw.cputype", tiny);
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), ENOMEM);
  for (const char* name : {"vm.global_user_wire_limit", "no.such.name"}) {
    auto missing = apple::sysctl::ByName(name, {});
    ASSERT_FALSE(missing) << name;
    EXPECT_EQ(missing.error(), ENOENT) << name;
  }
}

TEST(LinuxLayer, SwapUsageMatchesSysinfo) {
  struct sysinfo info {};
  ASSERT_EQ(::sysinfo(&info), 0);
  apple::sysctl::SwapUsage usage;
  const int mib[] = {apple::sysctl::kCtlVm, apple::sysctl::kVmSwapusage};
  auto n = apple::sysctl::ByMib(mib, std::as_writable_bytes(std::span(&usage, 1)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, sizeof usage);
  EXPECT_EQ(usage.xsu_total, std::uint64_t{info.totalswap} * info.mem_unit);
  // Swap in use can change between the sysinfo call and this read, so only the total is compared
  // exactly; the two parts need only add up to it.
  EXPECT_EQ(usage.xsu_used + usage.xsu_avail, usage.xsu_total);
}

TEST(LinuxLayer, HostStatisticsCountPagesOfThisMachine) {
  auto host = apple::mach::HostSelf();
  auto page = apple::mach::HostPageSize(host);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  auto stats = apple::mach::HostStatistics64(host);
  ASSERT_TRUE(stats);
  const std::uint64_t total = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
  EXPECT_GT(stats->free_count, 0u);
  // Inactive pages are what is available beyond the free ones, so the two counts do not overlap
  // and their sum must fit in physical memory. The 64-bit operand keeps the sum of two 32-bit
  // counts from wrapping.
  EXPECT_LE(std::uint64_t{stats->free_count} + stats->inactive_count, total);
  EXPECT_EQ(stats->purgeable_count, 0u);
  EXPECT_TRUE(apple::mach::HostStatistics(host));
  apple::mach::PortDeallocate(host);
}

TEST(LinuxLayer, ProcessUsageOfThisProcessAndOfNone) {
  auto self = apple::proc::PidRusage(static_cast<std::int32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_GT(self->ri_resident_size, 0u);
  EXPECT_GT(self->ri_phys_footprint, 0u);
  // Zero and negative ids are refused before any file is opened. The last id is above the largest
  // that Linux hands out, so its /proc directory is missing and the ENOENT from opening it must
  // come back as ESRCH.
  for (std::int32_t pid : {0, -5, 0x7ffffff0}) {
    auto none = apple::proc::PidRusage(pid);
    ASSERT_FALSE(none) << pid;
    EXPECT_EQ(none.error(), ESRCH) << pid;
  }
}

TEST(LinuxLayer, HasNoMetalDevice) { EXPECT_FALSE(apple::metal::CreateSystemDefaultDevice()); }

// The pattern has to match the entire captured text, so it also proves that there is one line,
// ending in a newline, with nothing before the date. Program name, process id and thread id are
// matched by shape since they differ on each run.
TEST(LinuxLayer, SystemLogLinesGoToStandardErrorStampedWithTimeAndProcess) {
  ::testing::internal::CaptureStderr();
  apple::NSLog("Metal is not supported on this device");
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(line, ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"
                                            "\\.[0-9]{3} [^ ]+\\[[0-9]+:[0-9]+\\] "
                                            "Metal is not supported on this device\n"));
}

}  // namespace
