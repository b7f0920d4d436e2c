/*
 * Checks the memory meters against a simulated machine: a test sets sysctl values, page
 * statistics, a Metal device or processes, calls a meter, and compares the number as well as the
 * text sent to standard error or the simulated system log. Tables of cases cover the limits and
 * the failure paths, and the exported functions are often run beside the class methods to show
 * that both agree. The fixture starts each test on a reset machine and checks the host ports at
 * the end; loops that reset between cases also restart those counters, so they compare ports
 * themselves where that matters.
 */
#include "memory_observer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "apple/sim/machine.h"
#include "sim_machine_test_util.h"

namespace zemlo_utils {
namespace {

using apple::sim::Failure;
using apple::sim::SetByMib;
using apple::sim::SetByName;
using apple::sim::Uint64;
using orlix::testing::SimMachineTest;

constexpr std::int64_t kGiB = std::int64_t{1} << 30;
// The highest value of a page counter, used to push sums past 32 bits and products past 63.
constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
const std::vector<int> kMemsizeMib = {apple::sysctl::kCtlHw, apple::sysctl::kHwMemsize};
const std::vector<int> kSwapMib = {apple::sysctl::kCtlVm, apple::sysctl::kVmSwapusage};

// Adds stderr capture and swap set-up to the simulated machine. Calls to Stderr must not be
// nested, because GoogleTest allows one stderr capture at a time.
class MemoryObserverTest : public SimMachineTest {
 protected:
  // Runs `body` with standard error captured and answers what was written.
  template <typename Body>
  std::string Stderr(Body body) {
    ::testing::internal::CaptureStderr();
    body();
    return ::testing::internal::GetCapturedStderr();
  }
  // The total must be at least the used figure, or the unsigned subtraction wraps. The meters work
  // out free swap from total and used, and do not read xsu_avail.
  void SetSwap(std::uint64_t total, std::uint64_t used) {
    apple::sysctl::SwapUsage swap;
    swap.xsu_total = total;
    swap.xsu_used = used;
    swap.xsu_avail = total - used;
    SetByMib(kSwapMib, apple::sim::Swap(swap));
  }
};

TEST_F(MemoryObserverTest, PhysicalRamIsTheMemsizeValueOrMinusOneWithTheSystemError) {
  SetByMib(kMemsizeMib, Uint64(64 * kGiB));
  EXPECT_EQ(MemoryObserver::getMachinePhysicalRAM(), 64 * kGiB);
  EXPECT_EQ(getMachinePhysicalRAM_Mac(), 64 * kGiB);

  // Replaces the value stored under the same identifier, so the next reading fails with the chosen
  // system error.
  SetByMib(kMemsizeMib, Failure(EPERM));
  // Starts at a value other than -1, so the final check proves that the call stored the error.
  std::int64_t ram = 0;
  EXPECT_EQ(Stderr([&] { ram = MemoryObserver::getMachinePhysicalRAM(); }),
            "sysctl: Operation not permitted\n");
  EXPECT_EQ(ram, -1);
}

TEST_F(MemoryObserverTest, AvailableRamCountsFreeInactiveAndPurgeablePagesWithinRange) {
  struct Case {
    const char* name;
    std::uint64_t page_size;
    int page_size_error;
    int statistics_error;
    std::uint32_t free, inactive, purgeable;
    std::int64_t expected;
    std::string message;
  };
  // Widened before multiplying, since 3 * 4294967295 = 12884901885 does not fit in 32 bits.
  const std::int64_t max_pages = 3 * std::int64_t{kMaxCount};
  // The last two rows lie on either side of the range guard. A page size of 2^40 allows 8388607
  // pages, far fewer than the 12884901885 supplied. In the final row the page size is (2^63 - 1) /
  // 3 rounded down, so three pages make 2^63 - 2, and the guard's own division gives exactly 3,
  // which is still allowed.
  const std::vector<Case> cases = {
      {"sum of three counts", 16384, 0, 0, 1000, 200, 30, 1230 * 16384, ""},
      {"nothing available", 4096, 0, 0, 0, 0, 0, 0, ""},
      {"counts summed without 32-bit wrap", 4096, 0, 0, kMaxCount, kMaxCount, kMaxCount,
       max_pages * 4096, ""},
      {"page size unreadable", 16384, 5, 0, 1, 1, 1, -1, "Failed to get host page size.\n"},
      {"statistics unreadable", 16384, 0, 5, 1, 1, 1, -1, "Failed to get 64-bit VM statistics.\n"},
      {"page size 0", 0, 0, 0, 1, 1, 1, -1,
       "Available physical memory exceeds the supported range.\n"},
      {"product past 2^63 - 1", std::uint64_t{1} << 40, 0, 0, kMaxCount, kMaxCount, kMaxCount, -1,
       "Available physical memory exceeds the supported range.\n"},
      {"product just inside 2^63 - 1",
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 3, 0, 0, 1, 1, 1,
       std::numeric_limits<std::int64_t>::max() / 3 * 3, ""},
  };
  for (const auto& c : cases) {
    // Also clears the port counters, so the counts at the end of the loop belong to this case
    // alone.
    apple::sim::Reset();
    machine().page_size = c.page_size;
    machine().page_size_error = c.page_size_error;
    machine().vm_statistics64_error = c.statistics_error;
    // The wired count is not 0, so a sum that included it by mistake would miss the expected
    // figure.
    machine().vm_statistics64 = {.free_count = c.free,
                                 .inactive_count = c.inactive,
                                 .wire_count = 7,
                                 .purgeable_count = c.purgeable};
    std::int64_t available = 0;
    EXPECT_EQ(Stderr([&] { available = count_available_physical_ram(); }), c.message) << c.name;
    EXPECT_EQ(available, c.expected) << c.name;
    // Captured only to keep repeated failure messages out of the test output; the text was checked
    // above.
    Stderr([&] { EXPECT_EQ(MemoryObserver{}.getAvailableRAM(), c.expected) << c.name; });
    // One port for each of the two calls, in the failing cases too, and both must be returned.
    EXPECT_EQ(machine().host_ports_taken, 2) << c.name;
    EXPECT_EQ(machine().host_ports_released, 2) << c.name;
  }
}

TEST_F(MemoryObserverTest, UsedRamIsPhysicalMinusAvailableNeverNegative) {
  struct Case {
    const char* name;
    apple::sim::SysctlValue memsize;
    std::uint32_t free_pages;
    int statistics_error;
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"difference", Uint64(16 * kGiB), 1024, 0, 16 * kGiB - 1024 * 16384},
      {"available above physical gives 0", Uint64(1024), 1024, 0, 0},
      {"physical unreadable", Failure(EIO), 1024, 0, -1},
      {"available unreadable", Uint64(16 * kGiB), 1024, 5, -1},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    SetByMib(kMemsizeMib, c.memsize);
    // The page size stays at the machine's default, which the expected difference takes as 16384
    // bytes. The 1024 free pages then make 16 MiB, far above the 1024 bytes of physical memory in
    // the clamping case.
    machine().vm_statistics64.free_count = c.free_pages;
    machine().vm_statistics64_error = c.statistics_error;
    std::int64_t used = 0;
    Stderr([&] { used = MemoryObserver{}.getUsedRAM(); });
    EXPECT_EQ(used, c.expected) << c.name;
    Stderr([&] { EXPECT_EQ(getUsedRAM_Mac(), c.expected) << c.name; });
  }
}

TEST_F(MemoryObserverTest, PhysicalVramIsMetalsWorkingSetOrMinusOneWithALogLine) {
  // A reset machine has no Metal device, so this call takes the unsupported path without any
  // set-up.
  EXPECT_EQ(MemoryObserver::getMachinePhysicalVRAM(), -1);
  EXPECT_EQ(machine().nslog, std::vector<std::string>{"Metal is not supported on this device"});

  // Cleared so that the next comparison sees only the lines of its own call.
  machine().nslog.clear();
  machine().metal_device = apple::metal::Device{
      .name = "GPU", .families = {}, .recommended_max_working_set_size = 1ull << 63};
  EXPECT_EQ(MemoryObserver::getMachinePhysicalVRAM(), -1);
  EXPECT_EQ(machine().nslog,
            std::vector<std::string>{"Metal recommended working set exceeds the supported range"});

  machine().nslog.clear();
  // One below the refused 2^63, and thus the largest working set that survives the signed cast; it
  // must leave the log empty.
  machine().metal_device->recommended_max_working_set_size = (1ull << 63) - 1;
  EXPECT_EQ(getMachinePhysicalVRAM_Mac(), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(machine().nslog.empty());
}

TEST_F(MemoryObserverTest, WireLimitAndWiredMemory) {
  std::int64_t limit = 0;
  // Nothing has been stored under this name yet, so the lookup itself fails and the message
  // carries the system's text.
  EXPECT_EQ(Stderr([&] { limit = AppleMetalObserver::getGlobalUserWireLimit(); }),
            "sysctl vm.global_user_wire_limit: No such file or directory\n");
  EXPECT_EQ(limit, -1);
  SetByName("vm.global_user_wire_limit", Uint64(48 * kGiB));
  EXPECT_EQ(AppleMetalObserver::getGlobalUserWireLimit(), 48 * kGiB);

  struct Case {
    const char* name;
    std::uint64_t page_size;
    std::uint32_t wire_count;
    std::int64_t expected;
    std::string message;
  };
  // The limits in numbers: 2^32 * 2^31 = 2^63 sets exactly the top bit; 2^33 * 2^31 = 2^64 wraps
  // to 0, which only the overflow check catches; and (2^32 - 1) * 2^31 = 2^63 - 2^31 still fits.
  const std::vector<Case> cases = {
      {"wire count times page size", 16384, 1000, 1000 * 16384, ""},
      {"top bit set", std::uint64_t{1} << 32, 1u << 31, -1,
       "System wired memory exceeds the supported range.\n"},
      {"product wraps past 2^64", std::uint64_t{1} << 33, 1u << 31, -1,
       "System wired memory exceeds the supported range.\n"},
      {"largest count that fits", std::uint64_t{1} << 31, kMaxCount,
       static_cast<std::int64_t>(std::uint64_t{kMaxCount} << 31), ""},
  };
  // No reset is needed here, because each case overwrites both inputs of the product.
  for (const auto& c : cases) {
    machine().page_size = c.page_size;
    machine().vm_statistics64.wire_count = c.wire_count;
    std::int64_t wired = 0;
    EXPECT_EQ(Stderr([&] { wired = AppleMetalObserver::getSystemWiredMemory(); }), c.message)
        << c.name;
    EXPECT_EQ(wired, c.expected) << c.name;
  }
  machine().page_size_error = 5;
  EXPECT_EQ(Stderr([] { EXPECT_EQ(AppleMetalObserver::getSystemWiredMemory(), -1); }),
            "Failed to get host page size.\n");
  // The page size is read before the statistics, so its error has to be cleared for the second
  // failure to be reached.
  machine().page_size_error = 0;
  machine().vm_statistics64_error = 5;
  EXPECT_EQ(Stderr([] { EXPECT_EQ(AppleMetalObserver::getSystemWiredMemory(), -1); }),
            "Failed to get 64-bit VM statistics.\n");
}

TEST_F(MemoryObserverTest, AvailableVramIsTheSmallerOfHeadroomAndWorkingSet) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> working_set;  // nullopt: no Metal device
    std::optional<std::uint64_t> wire_limit;   // nullopt: unreadable
    std::uint32_t wired_pages;                 // of 1 MiB each
    std::int64_t expected;
  };
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::vector<Case> cases = {
      {"headroom below working set", 40 * kMiB, 30 * kMiB, 10, 20 * kMiB},
      {"working set below headroom", 10 * kMiB, 30 * kMiB, 5, 10 * kMiB},
      {"wired above limit clamps headroom to 0", 10 * kMiB, 30 * kMiB, 31, 0},
      {"wired equal to limit", 10 * kMiB, 30 * kMiB, 30, 0},
      {"no Metal device", std::nullopt, 30 * kMiB, 5, -1},
      {"wire limit unreadable", 10 * kMiB, std::nullopt, 5, -1},
      {"working set out of range", 1ull << 63, 30 * kMiB, 5, -1},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    // With pages of 1 MiB the wired count reads directly as MiB. In the first case the limit of 30
    // less 10 wired leaves 20, which is below the working set of 40.
    machine().page_size = kMiB;
    machine().vm_statistics64.wire_count = c.wired_pages;
    if (c.working_set) {
      machine().metal_device.emplace().recommended_max_working_set_size = *c.working_set;
    }
    // Without a stored value the lookup fails, which is how the unreadable case comes about.
    if (c.wire_limit) SetByName("vm.global_user_wire_limit", Uint64(*c.wire_limit));
    std::int64_t vram = 0;
    Stderr([&] { vram = MemoryObserver{}.getAvailableVRAM(); });
    EXPECT_EQ(vram, c.expected) << c.name;
    Stderr([&] { EXPECT_EQ(getAvailableVRAM_Mac(), c.expected) << c.name; });
    // The wired-memory reading runs even when an earlier one failed.
    EXPECT_EQ(machine().host_ports_taken, 2) << c.name;
  }
}

TEST_F(MemoryObserverTest, AvailableVramTakesAllThreeReadingsWhenTheFirstFails) {
  // Together with the unset Metal device and wire limit, this makes all three readings fail in one
  // call. The order of the messages shows the order of the last two readings, and Metal's line
  // goes to the log, so it is checked apart from standard error.
  machine().vm_statistics64_error = 5;
  const std::string messages = Stderr([] { EXPECT_EQ(MemoryObserver{}.getAvailableVRAM(), -1); });
  EXPECT_EQ(machine().nslog, std::vector<std::string>{"Metal is not supported on this device"});
  EXPECT_EQ(messages,
            "sysctl vm.global_user_wire_limit: No such file or directory\n"
            "Failed to get 64-bit VM statistics.\n");
}

TEST_F(MemoryObserverTest, ProcessRamIsTheLargerFigureOfAPositiveId) {
  // Processes 42 and 43 let each figure win once. In 44 the resident size is the larger as
  // unsigned but negative as signed, so a signed comparison would answer 1.
  machine().processes[42] = {.ri_resident_size = 300, .ri_phys_footprint = 500};
  machine().processes[43] = {.ri_resident_size = 700, .ri_phys_footprint = 500};
  machine().processes[44] = {.ri_resident_size = 1ull << 63, .ri_phys_footprint = 1};
  EXPECT_EQ(MemoryObserver::getProcessUsedRAM(42), 500);
  EXPECT_EQ(MemoryObserver::getProcessUsedRAM(43), 700);
  // Compared as unsigned, returned unchanged as signed.
  EXPECT_EQ(MemoryObserver::getProcessUsedRAM(44), std::numeric_limits<std::int64_t>::min());

  struct Case {
    std::int32_t pid;
    std::string message;
  };
  // The first two ids are stopped by the sign check. 4242 passes it and fails later, because no
  // such process was set up, hence the different message.
  const std::vector<Case> cases = {
      {0, "Failed to get used RAM for PID '0' since PID must be positive!\n"},
      {-5, "Failed to get used RAM for PID '-5' since PID must be positive!\n"},
      {4242, "Failed to retrieve resource usage for pid 4242\n"},
  };
  for (const auto& c : cases) {
    std::int64_t used = 0;
    EXPECT_EQ(Stderr([&] { used = MemoryObserver::getProcessUsedRAM(c.pid); }), c.message) << c.pid;
    EXPECT_EQ(used, -1) << c.pid;
  }
  // The exported step alone does not check the id.
  machine().processes[0] = {.ri_resident_size = 9, .ri_phys_footprint = 0};
  EXPECT_EQ(getProcessUsedRAM_Mac(0), 9);
}

TEST_F(MemoryObserverTest, AllocationCheckTakesEveryBranch) {
  struct Case {
    const char* name;
    std::int64_t bytes;
    int page_size_error;
    int statistics_error;
    bool swap_readable;
    bool expected;
    std::string message;
  };
  // 100 pages of 4096 bytes available; 1000 bytes of swap free.
  constexpr std::int64_t kAvailable = 100 * 4096;
  // The threshold is 409600 bytes available plus 1000 bytes of swap. The row that fits exactly
  // into available memory makes swap unreadable and still expects no message, which proves that
  // swap was not consulted.
  const std::vector<Case> cases = {
      {"zero bytes", 0, 0, 0, true, false, ""},
      {"within available, swap not read", kAvailable, 0, 0, false, false, ""},
      {"excess equal to free swap", kAvailable + 1000, 0, 0, true, false, ""},
      {"excess above free swap", kAvailable + 1001, 0, 0, true, true, ""},
      {"negative request reads as near 2^64", -1, 0, 0, true, true, ""},
      {"swap unreadable", kAvailable + 1, 0, 0, false, false,
       "sysctl failed: No such file or directory\n"},
      {"page size unreadable", kAvailable + 5000, 5, 0, true, false,
       "Failed to get host page size.\n"},
      {"statistics unreadable", kAvailable + 5000, 0, 5, true, false,
       "Failed to get VM statistics.\n"},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    machine().page_size = 4096;
    machine().page_size_error = c.page_size_error;
    machine().vm_statistics_error = c.statistics_error;
    // The counts 60, 30 and 10 make the 100 pages of kAvailable, so leaving one out of the sum
    // would shift the threshold.
    machine().vm_statistics = {.free_count = 60, .inactive_count = 30, .purgeable_count = 10};
    // The 64-bit statistics are not the ones this check reads.
    machine().vm_statistics64_error = 5;
    // Free swap is 5000 - 4000 = 1000 bytes; left unset, the swap reading fails.
    if (c.swap_readable) SetSwap(5000, 4000);
    // Starts as the opposite of the expected answer, so a call that stored nothing could not pass.
    bool fails = !c.expected;
    EXPECT_EQ(Stderr([&] { fails = MemoryObserver{}.willFailToAllocate(c.bytes); }), c.message)
        << c.name;
    EXPECT_EQ(fails, c.expected) << c.name;
    // Has to be checked inside the loop, since the next reset wipes the counters before the
    // fixture sees them.
    EXPECT_EQ(machine().host_ports_taken, machine().host_ports_released) << c.name;
  }
}

TEST_F(MemoryObserverTest, SwapUsageStoresBothFiguresOrLeavesThemUntouched) {
  // Distinct starting values reveal whether a failed call wrote to either output.
  std::uint64_t used = 11, total = 22;
  EXPECT_EQ(Stderr([&] { EXPECT_FALSE(get_system_swap_usage(&used, &total)); }),
            "sysctl failed: No such file or directory\n");
  EXPECT_EQ(used, 11u);
  EXPECT_EQ(total, 22u);
  // SetSwap takes the total first while the meter takes used first; unequal figures expose a
  // mix-up between the two.
  SetSwap(8 * kGiB, 3 * kGiB);
  EXPECT_TRUE(get_system_swap_usage(&used, &total));
  EXPECT_EQ(used, 3u * kGiB);
  EXPECT_EQ(total, 8u * kGiB);
}

TEST_F(MemoryObserverTest, CpuUsageIsAlwaysTheErrorValue) {
  // Starts at 0, so the first -1 must come from the call.
  float usage = 0;
  EXPECT_EQ(Stderr([&] { usage = GetCpuUsage(0, 0); }),
            "Failed to get CPU usage for PID '0' since PID must be positive!\n");
  EXPECT_EQ(usage, -1.0f);
  EXPECT_EQ(Stderr([&] { usage = GetCpuUsage(4242, 0); }),
            "GetCpuUsage not yet implemented for Mac!\n");
  EXPECT_EQ(usage, -1.0f);
}

TEST_F(MemoryObserverTest, VramByDeviceIsNotImplemented) {
  auto [result, devices] = MemoryObserver::getAvailableVRAMByDevice();
  EXPECT_EQ(result, (orlix::system::Result{orlix::system::ResultCode::Error, "Not implemented"}));
  EXPECT_TRUE(devices.empty());
}

// Uses a plain TEST because formatting reads nothing from the machine.
TEST(FormatBytes, PicksTheUnitByPowersOf1024AndDividesByPowersOf1000) {
  struct Case {
    std::int64_t bytes;
    const char* expected;
  };
  // 1023 is the last size below the first unit step, and 1024 / 1000 prints as 1.02 KB. 1000000 is
  // still under 1024 * 1024 = 1048576, so it stays in KB and shows 1000.00. Negative sizes stay in
  // bytes, down to the lowest 64-bit value.
  const std::vector<Case> cases = {
      {0, "0 Bytes"},
      {1, "1 Bytes"},
      {512, "512 Bytes"},
      {1023, "1023 Bytes"},
      {1024, "1.02 KB"},
      {1500, "1.50 KB"},
      {1000000, "1000.00 KB"},
      {17179869184, "17.18 GB"},
      {std::int64_t{1} << 40, "1.10 TB"},
      {std::int64_t{1} << 50, "1125.90 TB"},  // capped at TB
      {-5, "-5 Bytes"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 Bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.expected) << c.bytes;
}

}  // namespace
}  // namespace zemlo_utils
