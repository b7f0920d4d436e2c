/*
 * Runs the hardware survey against a simulated machine and checks the records, results and device
 * types it returns. A test puts sysctl values, a Metal device, a platform model or power sources
 * into the machine's shared state, calls a survey function and compares the answer. The table
 * tests call Reset before each case, so an input that a case leaves out is missing instead of left
 * over from the case before. The machine also counts Metal devices created, power source queries
 * and I/O objects taken and released, which lets some tests check how an answer was reached as
 * well as the answer itself.
 */
#include "hardware_survey.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "apple/sim/machine.h"
#include "sim_machine_test_util.h"

namespace orlix::system {
namespace {

using apple::CfValue;
using apple::sim::Bytes;
using apple::sim::Failure;
using apple::sim::Int32;
using apple::sim::SetByMib;
using apple::sim::SetByName;
using apple::sim::SourceOfType;
using apple::sim::Text;
using apple::sim::Uint64;
using orlix::testing::SimMachineTest;

// The survey's own constants have internal linkage in its source file, so the tests need these
// copies, and the values must stay equal to those.
constexpr std::int32_t kX86_64 = 0x1000007;
constexpr std::int32_t kArm64 = 0x100000C;

using Extensions = std::unordered_set<CpuInstructionSetExtension>;

class HardwareSurveyTest : public SimMachineTest {
 protected:
  // An Apple-silicon machine with a named Metal GPU of family 9.
  void AppleSilicon() {
    SetByName("hw.cputype", Int32(kArm64));
    SetByName("machdep.cpu.brand_string", Text("Apple M3 Max"));
    SetByName("kern.osproductversion", Text("15.1"));
    // Total memory is 64 GiB and the working set below is 48 GiB; as they differ, a survey that
    // swapped the two capacities would fail.
    SetByMib({apple::sysctl::kCtlHw, apple::sysctl::kHwMemsize}, Uint64(64ull << 30));
    // Lower families are listed beside 1009, so the expected 9 also shows that the scan picks the
    // highest.
    machine().metal_device = apple::metal::Device{.name = "Apple M3 Max",
                                                  .families = {1001, 1007, 1009},
                                                  .recommended_max_working_set_size = 48ull << 30};
  }
};

TEST_F(HardwareSurveyTest, CpuSurveyReadsBrandArchitectureAndExtensions) {
  // A nullopt input is never set, so the survey finds no such name; a Failure input is set and
  // makes the read fail with the given error. Both must leave the defaults in place.
  struct Case {
    const char* name;
    std::optional<apple::sim::SysctlValue> brand;
    std::optional<apple::sim::SysctlValue> cputype;
    std::optional<apple::sim::SysctlValue> avx2;
    std::string expected_name;
    CpuArchitecture expected_architecture;
    Extensions expected_extensions;
  };
  // Exactly as long as the survey's text buffer, leaving no room for a NUL: all 256 bytes must
  // come back and nothing after them. The 300-byte brand in the table is the other side of that
  // limit and gives an empty name, not a shortened one.
  const std::string no_nul(256, 'x');
  // The "M2" brand is built with an explicit length of 7 (two letters, a NUL and four more)
  // because a string made from the bare literal would end at the NUL and the case would test
  // nothing.
  const std::vector<Case> cases = {
      {"x86-64 with AVX2",
       Text("Intel(R) Core(TM) i9"),
       Int32(kX86_64),
       Int32(1),
       "Intel(R) Core(TM) i9",
       CpuArchitecture::x86_64,
       {CpuInstructionSetExtension::AVX2}},
      {"x86-64 without AVX2",
       Text("Old"),
       Int32(kX86_64),
       Int32(0),
       "Old",
       CpuArchitecture::x86_64,
       {}},
      {"x86-64 with the AVX2 flag unreadable",
       Text("Old"),
       Int32(kX86_64),
       std::nullopt,
       "Old",
       CpuArchitecture::x86_64,
       {}},
      {"arm64 has AdvSIMD only",
       Text("Apple M1"),
       Int32(kArm64),
       Int32(1),
       "Apple M1",
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
      {"other CPU type",
       Text("PowerPC"),
       Int32(18),
       Int32(1),
       "PowerPC",
       CpuArchitecture::Unknown,
       {}},
      {"CPU type unreadable",
       Text("Mystery"),
       std::nullopt,
       Int32(1),
       "Mystery",
       CpuArchitecture::Unknown,
       {}},
      {"brand unreadable",
       Failure(EPERM),
       Int32(kArm64),
       std::nullopt,
       "",
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
      {"brand cut at its first NUL",
       Bytes(std::string("M2\0junk", 7)),
       Int32(kArm64),
       std::nullopt,
       "M2",
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
      {"brand filling the buffer without a NUL is read no further",
       Bytes(no_nul),
       Int32(kArm64),
       std::nullopt,
       no_nul,
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
      {"brand longer than the buffer",
       Text(std::string(300, 'y')),
       Int32(kArm64),
       std::nullopt,
       "",
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
      {"short brand without a NUL",
       Bytes("Apple"),
       Int32(kArm64),
       std::nullopt,
       "Apple",
       CpuArchitecture::ARM64,
       {CpuInstructionSetExtension::AdvSIMD}},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    if (c.brand) SetByName("machdep.cpu.brand_string", *c.brand);
    if (c.cputype) SetByName("hw.cputype", *c.cputype);
    if (c.avx2) SetByName("hw.optional.avx2_0", *c.avx2);
    const CpuInfo cpu = SurveyCpuMac();
    EXPECT_EQ(cpu.name, c.expected_name) << c.name;
    EXPECT_EQ(cpu.architecture, c.expected_architecture) << c.name;
    EXPECT_EQ(cpu.supportedInstructionSetExtensions, c.expected_extensions) << c.name;
    // Runs on the same machine as the call above. The result must be Success in every case, even
    // where the brand or the CPU type cannot be read, because a failed query is no error of the
    // survey.
    auto [result, surveyed] = SurveyCpu();
    EXPECT_EQ(result, (Result{ResultCode::Success, ""})) << c.name;
    EXPECT_EQ(surveyed.name, c.expected_name) << c.name;
  }
}

TEST_F(HardwareSurveyTest, FamilyScanTakesTheHighestAppleFamilyFrom1To20) {
  struct Case {
    const char* name;
    std::vector<int> families;
    std::optional<std::int32_t> expected;
  };
  // The three-family list is unsorted, so neither its first nor its last entry is the right
  // answer. 1000 and 1021 lie just outside the scanned range at either end, and show that the
  // bounds include 1001 and 1020 but nothing beyond.
  const std::vector<Case> cases = {
      {"family 1009 alone", {1009}, 9},
      {"highest of several", {1003, 1009, 1001}, 9},
      {"family 1020", {1020}, 20},
      {"family 1001", {1001}, 1},
      {"none supported", {}, std::nullopt},
      {"only families outside 1001..1020", {1000, 1021, 2001, 3001}, std::nullopt},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    // The device exists but has no name, which must come back as nullopt; the "Apple Silicon"
    // fallback belongs to SurveyGpus, not to this query.
    machine().metal_device = apple::metal::Device{
        .name = std::nullopt, .families = c.families, .recommended_max_working_set_size = 0};
    const MetalGpuInfo info = QueryMetalGpuInfo();
    EXPECT_EQ(info.gpuFamily, c.expected) << c.name;
    EXPECT_EQ(info.deviceName, std::nullopt) << c.name;
  }
}

// The first half has a version and no device, the second a device and no version, so neither value
// can depend on the other.
TEST_F(HardwareSurveyTest, MetalInfoReadsTheOsVersionWithOrWithoutADevice) {
  SetByName("kern.osproductversion", Bytes(std::string(256, '9')));  // no NUL: stops at 256
  MetalGpuInfo info = QueryMetalGpuInfo();
  EXPECT_EQ(info.deviceName, std::nullopt);
  EXPECT_EQ(info.gpuFamily, std::nullopt);
  EXPECT_EQ(info.osProductVersion, std::string(256, '9'));
  SetByName("kern.osproductversion", Failure(ENOENT));
  AppleSilicon();
  // Has to follow AppleSilicon, which sets a version of its own; erased earlier, the name would be
  // back by the time of the query.
  machine().sysctl_by_name.erase("kern.osproductversion");
  info = QueryMetalGpuInfo();
  EXPECT_EQ(info.deviceName, "Apple M3 Max");
  EXPECT_EQ(info.gpuFamily, 9);
  EXPECT_EQ(info.osProductVersion, std::nullopt);
}

TEST_F(HardwareSurveyTest, GpuSurveyOnAppleSiliconDescribesOneIntegratedMetalGpu) {
  AppleSilicon();
  auto [result, gpus] = SurveyGpus();
  EXPECT_EQ(result,
            (Result{ResultCode::Success, "Successfully queried Apple Silicon for GPU Info."}));
  // Asserted, not merely expected: with an empty list the test must end here, since gpus[0] below
  // would read past its end.
  ASSERT_EQ(gpus.size(), 1u);
  const GpuInfo& gpu = gpus[0];
  EXPECT_EQ(gpu.name, "Apple M3 Max");
  EXPECT_EQ(gpu.deviceId, 0);
  EXPECT_EQ(gpu.totalMemoryCapacityBytes, 64ull << 30);
  // The dedicated figure is the Metal device's recommended working set, while the total above
  // comes from the memory size set by MIB.
  EXPECT_EQ(gpu.dedicatedMemoryCapacityBytes, 48ull << 30);
  EXPECT_EQ(gpu.integrationType, GpuIntegrationType::Integrated);
  EXPECT_EQ(gpu.detectionPlatform, GpuDetectionPlatform::Metal);
  EXPECT_EQ(gpu.detectionPlatformVersion, "");
  // The product version comes first, in the record and in every copy of it.
  const std::vector<InsertionOrderedMap::Entry> expected = {{"osProductVersion", "15.1"},
                                                            {"metalGpuFamilyNumeric", "9"}};
  const GpuInfo copy = gpu;
  // Turning the map into a vector makes the comparison depend on order, so the right keys in the
  // wrong order fail.
  EXPECT_EQ(std::vector(gpu.otherInfo.begin(), gpu.otherInfo.end()), expected);
  EXPECT_EQ(std::vector(copy.otherInfo.begin(), copy.otherInfo.end()), expected);
}

// The two meters fail in different ways: the total because its sysctl entry is gone, the dedicated
// one because 1 << 63 is one more than a signed 64-bit count can hold. Each -1, cast to an
// unsigned 64-bit value, becomes ~0.
TEST_F(HardwareSurveyTest, GpuSurveyKeepsFailedMetersAsAllOnesAndNamesAnUnnamedGpu) {
  AppleSilicon();
  machine().sysctl_by_mib.clear();
  // metal_device is an optional that AppleSilicon fills, so these changes are valid only after
  // that call.
  machine().metal_device->name.reset();
  machine().metal_device->families.clear();
  machine().metal_device->recommended_max_working_set_size = 1ull << 63;
  machine().sysctl_by_name.erase("kern.osproductversion");
  ::testing::internal::CaptureStderr();
  // Stderr is captured around the call to keep anything printed by it out of the test's output;
  // the captured text is dropped, not checked.
  auto [result, gpus] = SurveyGpus();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.code, ResultCode::Success);
  ASSERT_EQ(gpus.size(), 1u);
  EXPECT_EQ(gpus[0].name, "Apple Silicon");
  EXPECT_EQ(gpus[0].totalMemoryCapacityBytes, ~0ull);
  EXPECT_EQ(gpus[0].dedicatedMemoryCapacityBytes, ~0ull);
  // With no version and no family, both keys are left out entirely; neither is stored with an
  // empty value.
  EXPECT_TRUE(gpus[0].otherInfo.empty());
}

TEST_F(HardwareSurveyTest, GpuSurveyElsewhereFindsNoDevices) {
  // The text is the survey's own message behind the prefix that SurveyGpus adds to every result
  // other than Success.
  const Result expected{ResultCode::NoDevicesFound,
                        "Error trying to query Apple gpus: No Apple GPUs found or not an Apple "
                        "ARM64 platform."};
  // Three ways of not being ARM64: another CPU type, a read that fails and a name that was never
  // set. All must give the same result.
  for (auto cputype : {std::optional(Int32(kX86_64)), std::optional(Failure(ENOENT)),
                       std::optional<apple::sim::SysctlValue>()}) {
    apple::sim::Reset();
    if (cputype) SetByName("hw.cputype", *cputype);
    auto [result, gpus] = SurveyGpus();
    EXPECT_EQ(result, expected);
    EXPECT_TRUE(gpus.empty());
    // Shows that the CPU type is checked first: on another platform the survey returns without
    // creating a Metal device.
    EXPECT_EQ(machine().metal_devices_created, 0);
  }
}

TEST_F(HardwareSurveyTest, HardwareSurveyCombinesBothSurveys) {
  AppleSilicon();
  HardwareSurveyResult survey = SurveyHardware();
  EXPECT_EQ(survey.gpuSurveyResult.first.code, ResultCode::Success);
  EXPECT_EQ(survey.gpuSurveyResult.second.size(), 1u);
  EXPECT_EQ(survey.cpuSurveyResult.first, (Result{ResultCode::Success, ""}));
  EXPECT_EQ(survey.cpuSurveyResult.second.name, "Apple M3 Max");

  // The same variable is assigned again for an x86-64 machine, so the empty GPU list below also
  // shows that nothing of the first survey remains. The CPU part is still filled in, as one
  // survey's failure does not stop the other.
  apple::sim::Reset();
  SetByName("hw.cputype", Int32(kX86_64));
  survey = SurveyHardware();
  EXPECT_EQ(survey.gpuSurveyResult.first.code, ResultCode::NoDevicesFound);
  EXPECT_TRUE(survey.gpuSurveyResult.second.empty());
  EXPECT_EQ(survey.cpuSurveyResult.second.architecture, CpuArchitecture::x86_64);
}

// Where the model identifier comes from in a device-type case.
struct ModelSource {
  std::optional<apple::sim::SysctlValue> sysctl;  // hw.model
  std::optional<CfValue> registry;                // the platform expert's "model"
  // True unless a case says otherwise. The last case turns it off while still giving a registry
  // model, which must then not be found.
  bool expert_present = true;
};

// Each helper fills one source and leaves the other unset, so a Registry case reaches the registry
// only after hw.model has given nothing.
ModelSource Sysctl(std::string_view model) { return {Text(model), std::nullopt}; }
ModelSource Registry(CfValue value) { return {std::nullopt, std::move(value)}; }

TEST_F(HardwareSurveyTest, DeviceTypeFollowsTheRulesInOrder) {
  using Sources = std::optional<apple::iokit::PowerSourcesInfo>;
  using List = std::vector<std::optional<apple::iokit::PowerSourceDescription>>;
  const Sources battery = apple::iokit::PowerSourcesInfo{List{SourceOfType("InternalBattery")}};
  // No power source information at all, which is different from an empty list; the battery test
  // below covers both.
  const Sources none = std::nullopt;
  struct Case {
    const char* name;
    ModelSource model;
    Sources power;
    DeviceType expected;
    // False where the model alone must decide. The device type could be right even if the rules
    // ran in the wrong order, and this field catches that.
    bool power_sources_asked;
  };
  // Several rows pair a model with a power state that would mislead: "Mac14,3" has a battery and
  // would be a laptop if batteries were tested first. "Mac15,3" appears with and without one
  // because no rule names it, so the battery decides. Models holding NULs are built with explicit
  // lengths, such as 13 for the ten characters of "Macmini9,1" and three NULs.
  const std::vector<Case> cases = {
      {"MacBookPro18,3 without asking for power sources", Sysctl("MacBookPro18,3"), none,
       DeviceType::Laptop, false},
      {"Macmini9,1", Sysctl("Macmini9,1"), battery, DeviceType::MacMini, false},
      {"MacStudio1,1", Sysctl("MacStudio1,1"), none, DeviceType::MacStudio, false},
      {"Mac14,3 is a Mac mini even with a battery", Sysctl("Mac14,3"), battery, DeviceType::MacMini,
       false},
      {"Mac14,12", Sysctl("Mac14,12"), none, DeviceType::MacMini, false},
      {"Mac16,10", Sysctl("Mac16,10"), none, DeviceType::MacMini, false},
      {"Mac16,11", Sysctl("Mac16,11"), none, DeviceType::MacMini, false},
      {"Mac13,1", Sysctl("Mac13,1"), none, DeviceType::MacStudio, false},
      {"Mac13,2", Sysctl("Mac13,2"), none, DeviceType::MacStudio, false},
      {"Mac14,13", Sysctl("Mac14,13"), none, DeviceType::MacStudio, false},
      {"Mac14,14", Sysctl("Mac14,14"), none, DeviceType::MacStudio, false},
      {"Mac15,13", Sysctl("Mac15,13"), none, DeviceType::MacStudio, false},
      {"Mac15,14", Sysctl("Mac15,14"), none, DeviceType::MacStudio, false},
      {"Mac16,9", Sysctl("Mac16,9"), battery, DeviceType::MacStudio, false},
      {"Mac14,30 is no listed mini", Sysctl("Mac14,30"), none, DeviceType::Desktop, true},
      {"Mac15,3 with a battery", Sysctl("Mac15,3"), battery, DeviceType::Laptop, true},
      {"Mac15,3 without a battery", Sysctl("Mac15,3"), none, DeviceType::Desktop, true},
      {"iMac21,1", Sysctl("iMac21,1"), none, DeviceType::Desktop, true},
      {"MacPro7,1", Sysctl("MacPro7,1"), none, DeviceType::Desktop, true},
      {"VirtualMac2,1 without a battery", Sysctl("VirtualMac2,1"), none, DeviceType::Other, true},
      {"VirtualMac2,1 with a battery", Sysctl("VirtualMac2,1"), battery, DeviceType::Laptop, true},
      {"macbook1,1 in lower case", Sysctl("macbook1,1"), none, DeviceType::Other, true},
      {"no model, no battery", {}, none, DeviceType::Other, true},
      {"no model, a battery", {}, battery, DeviceType::Laptop, true},
      {"hw.model with trailing NULs",
       {Bytes(std::string("Macmini9,1\0\0\0", 13)), std::nullopt},
       none,
       DeviceType::MacMini,
       false},
      {"hw.model all NULs falls back to the registry",
       {Bytes(std::string(4, '\0')), CfValue::String("MacStudio2,1")},
       none,
       DeviceType::MacStudio,
       false},
      {"hw.model unreadable falls back to the registry",
       {Failure(EPERM), CfValue::Data("MacBookAir10,1")},
       none,
       DeviceType::Laptop,
       false},
      {"hw.model empty falls back to the registry",
       {Bytes(""), CfValue::Data("iMac24,1")},
       none,
       DeviceType::Desktop,
       true},
      {"registry string cut at its NUL", Registry(CfValue::String(std::string("Mac13,1\0x", 9))),
       none, DeviceType::MacStudio, false},
      {"registry data with trailing NULs", Registry(CfValue::Data(std::string("Mac16,9\0\0", 9))),
       none, DeviceType::MacStudio, false},
      {"registry data of NULs only is no model", Registry(CfValue::Data(std::string(3, '\0'))),
       none, DeviceType::Other, true},
      {"registry data empty is no model", Registry(CfValue::Data("")), battery, DeviceType::Laptop,
       true},
      {"registry value of another type is no model", Registry(CfValue::Other()), none,
       DeviceType::Other, true},
      {"registry string empty is no model", Registry(CfValue::String("")), none, DeviceType::Other,
       true},
      {"no platform expert",
       {std::nullopt, CfValue::String("MacBookPro1,1"), false},
       none,
       DeviceType::Other,
       true},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    if (c.model.sysctl) SetByName("hw.model", *c.model.sysctl);
    machine().platform_model = c.model.registry;
    machine().platform_expert_present = c.model.expert_present;
    machine().power_sources = c.power;
    EXPECT_EQ(GetDeviceType(), c.expected) << c.name;
    // Only whether a query was made is compared, not how many.
    EXPECT_EQ(machine().power_source_queries > 0, c.power_sources_asked) << c.name;
    // Checks that the platform expert is released on every path, including those where its value
    // is missing, empty or of another type. Cases that never reach the registry must balance too.
    EXPECT_EQ(machine().io_objects_taken, machine().io_objects_released) << c.name;
  }
}

// No case sets a model, so GetDeviceType has only the battery to go by: Laptop means one was
// found, Other that none was.
TEST_F(HardwareSurveyTest, BatteryTestSkipsSourcesItCannotRead) {
  using List = std::vector<std::optional<apple::iokit::PowerSourceDescription>>;
  using Info = apple::iokit::PowerSourcesInfo;
  struct Case {
    const char* name;
    std::optional<Info> power;
    DeviceType expected;
  };
  // A match needs both the kind and the exact text: lower case fails, and so do the same bytes
  // held as data instead of a string. In the last two cases the battery comes last, so a search
  // that stopped at an unreadable source would miss it.
  const std::vector<Case> cases = {
      {"no information block", std::nullopt, DeviceType::Other},
      {"no list", Info{std::nullopt}, DeviceType::Other},
      {"empty list", Info{List{}}, DeviceType::Other},
      {"a UPS only", Info{List{SourceOfType("UPS")}}, DeviceType::Other},
      {"type compared exactly", Info{List{SourceOfType("internalbattery")}}, DeviceType::Other},
      {"type of another kind",
       Info{List{apple::iokit::PowerSourceDescription{CfValue::Data("InternalBattery")}}},
       DeviceType::Other},
      {"battery after a source without description",
       Info{List{std::nullopt, SourceOfType("InternalBattery")}}, DeviceType::Laptop},
      {"battery after a source without type",
       Info{List{apple::iokit::PowerSourceDescription{}, SourceOfType("UPS"),
                 SourceOfType("InternalBattery")}},
       DeviceType::Laptop},
  };
  for (const auto& c : cases) {
    apple::sim::Reset();
    machine().power_sources = c.power;
    EXPECT_EQ(GetDeviceType(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace orlix::system
