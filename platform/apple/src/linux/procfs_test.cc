/*
 * Checks the text parsers on fixed samples and the file readers on real files. The parser tests
 * pass strings straight in, so their results do not depend on the machine. ReadFile is tried on
 * this process's own /proc entry. The power supply tests build a temporary directory tree, have
 * PowerSourcesIn list it, and remove it after each test.
 */
#include "procfs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace apple::linux_fs {
namespace {

// "Active(anon)" shares its beginning with "Active" and has another figure, so a match by prefix
// could show up as a wrong value.
constexpr std::string_view kMeminfo =
    "MemTotal:       24682084 kB\n"
    "MemFree:        24320192 kB\n"
    "MemAvailable:   24334684 kB\n"
    "Active:           101536 kB\n"
    "Active(anon):         64 kB\n"
    "Unevictable:       20748 kB\n"
    "SwapTotal:       2097148 kB\n"
    "SwapFree:        2000000 kB\n";

TEST(Procfs, ParsesMeminfoFiguresInBytes) {
  auto info = ParseMeminfo(kMeminfo);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mem_total, 24682084ull * 1024);
  EXPECT_EQ(info->mem_free, 24320192ull * 1024);
  EXPECT_EQ(info->mem_available, 24334684ull * 1024);
  EXPECT_EQ(info->active, 101536ull * 1024);  // not Active(anon)
  EXPECT_EQ(info->unevictable, 20748ull * 1024);
  EXPECT_EQ(info->swap_total, 2097148ull * 1024);
  EXPECT_EQ(info->swap_free, 2000000ull * 1024);
}

TEST(Procfs, RefusesMeminfoWithoutItsCoreFigures) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text breaks one thing. The two overflow cases fail at different steps:
  // 18446744073709551615 is the largest 64-bit value, so it parses and then fails when multiplied
  // by 1024, while the longer number already fails to parse.
  const std::vector<Case> cases = {
      {"empty", ""},
      {"no MemAvailable", "MemTotal: 10 kB\nMemFree: 5 kB\n"},
      {"figure not a number", "MemTotal: x kB\nMemFree: 5 kB\nMemAvailable: 6 kB\n"},
      {"figure overflows in bytes",
       "MemTotal: 18446744073709551615 kB\nMemFree: 5 kB\nMemAvailable: 6 kB\n"},
      {"figure overflows 64 bits",
       "MemTotal: 99999999999999999999999 kB\nMemFree: 5 kB\nMemAvailable: 6 kB\n"},
      {"key only as a prefix", "MemTotalX: 10 kB\nMemFree: 5 kB\nMemAvailable: 6 kB\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseMeminfo(c.text)) << c.name;
}

TEST(Procfs, ReadsStatusFields) {
  // Tabs and runs of spaces stand before the figures, as in the kernel's own file, so the blanks
  // must be skipped before the number is parsed.
  constexpr std::string_view status =
      "Name:\tnode\nVmRSS:\t   51234 kB\nRssAnon:\t   40000 kB\nVmSwap:\t       0 kB\nLast:\t7";
  EXPECT_EQ(FieldValue(status, "VmRSS"), 51234u);
  EXPECT_EQ(FieldValue(status, "RssAnon"), 40000u);
  EXPECT_EQ(FieldValue(status, "VmSwap"), 0u);
  EXPECT_EQ(FieldValue(status, "Last"), 7u);  // no newline after the last line
  // A mere prefix of "VmRSS" and "VmSwap" must find neither.
  EXPECT_EQ(FieldValue(status, "Vm"), std::nullopt);
  EXPECT_EQ(FieldValue(status, "Name"), std::nullopt);  // not a number
}

TEST(Procfs, TakesTheFirstCpuModelName) {
  // The "model" line comes before "model name" and must not be taken for it; the second processor
  // has another name, to show that the search ends at the first.
  constexpr std::string_view cpuinfo =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\n"
      "model name\t: AMD EPYC 7B13 64-Core Processor\nflags\t\t: avx2\n\n"
      "processor\t: 1\nmodel name\t: Other\n";
  EXPECT_EQ(CpuinfoModelName(cpuinfo), "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(CpuinfoModelName("processor\t: 0\n"), std::nullopt);
}

TEST(Procfs, ReadsOsReleaseValuesWithOrWithoutQuotes) {
  constexpr std::string_view release =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n"
      "BUILD_ID='2024.1'\n";
  EXPECT_EQ(OsReleaseValue(release, "VERSION_ID"), "12");
  EXPECT_EQ(OsReleaseValue(release, "ID"), "debian");
  EXPECT_EQ(OsReleaseValue(release, "BUILD_ID"), "2024.1");
  // The sample has only VERSION_ID, which begins with this key but has no '=' right after it.
  EXPECT_EQ(OsReleaseValue(release, "VERSION"), std::nullopt);
}

TEST(Procfs, ReadsFilesUpToTheirLimit) {
  // The file is longer than five bytes, so the result must be cut at the limit in the middle of
  // its first line.
  auto head = ReadFile("/proc/self/status", 5);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, "Name:");
  EXPECT_FALSE(ReadFile("/proc/self/no-such-file"));
}

}  // namespace
}  // namespace apple::linux_fs

namespace apple::linux_fs {
namespace {

// A power-supply class directory of our own: one folder per supply with its "type" and
// optional "scope" files, as the kernel lays them out.
class PowerSupplyDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/power_supply_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before they are read. Without a scope no such file is made, which differs from a file with an
  // empty line.
  void Supply(const std::string& name, const std::string& type, const char* scope = nullptr) {
    std::filesystem::create_directory(dir_ + "/" + name);
    std::ofstream(dir_ + "/" + name + "/type") << type << "\n";
    if (scope) std::ofstream(dir_ + "/" + name + "/scope") << scope << "\n";
  }
  std::vector<std::string> Types() {
    std::vector<std::string> types;
    auto info = PowerSourcesIn(dir_);
    EXPECT_TRUE(info.sources);
    for (const auto& source : *info.sources) types.push_back(source->type->bytes);
    // Directory entries come in no fixed order, so the names are sorted before they are compared.
    std::sort(types.begin(), types.end());
    return types;
  }
  std::string dir_;
};

TEST_F(PowerSupplyDir, SystemBatteriesAndUpsesAreSourcesAdaptersAndDeviceBatteriesAreNot) {
  Supply("AC", "Mains");
  Supply("usb", "USB");
  Supply("BAT0", "Battery");
  Supply("BAT1", "Battery", "System");
  Supply("hid-mouse-battery", "Battery", "Device");
  Supply("ups", "UPS");
  // BAT0 without a scope and BAT1 with "System" give the two batteries, and the UPS gives the
  // third entry. The mouse battery is dropped for its "Device" scope, and the mains and USB
  // supplies for their type.
  EXPECT_EQ(Types(), (std::vector<std::string>{"InternalBattery", "InternalBattery", "UPS"}));
}

TEST_F(PowerSupplyDir, NoSuppliesOrNoDirectoryListNone) {
  EXPECT_TRUE(Types().empty());
  // The first check lists a directory that exists but is empty, this one a path that was never
  // created. Both must give a list that is present and has no entries.
  auto info = PowerSourcesIn(dir_ + "/missing");
  ASSERT_TRUE(info.sources);
  EXPECT_TRUE(info.sources->empty());
}

}  // namespace
}  // namespace apple::linux_fs
