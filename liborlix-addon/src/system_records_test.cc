/*
 * Pins the texts and the entry order that the host sees. A table drives the naming functions, and
 * for some of them it also casts numbers outside the enumeration to reach the fallback text. The
 * other tests cover joining extension names, where the set promises no order, and the ordered map,
 * where a repeated key must keep its place.
 */
#include "system_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orlix::system {
namespace {

TEST(SystemRecords, NamesEveryEnumerationValueAndFallsBackOutsideThem) {
  // Views are enough here, because both sides come from string literals that outlive the table.
  struct Case {
    std::string_view got;
    std::string_view expected;
  };
  // These enumerations have a fixed underlying type, so casting 9 or -1 to one is well defined:
  // the value matches no case and falls through to the return after the switch.
  const std::vector<Case> cases = {
      {ResultCodeToStr(ResultCode::Unset), "Unset"},
      {ResultCodeToStr(ResultCode::Success), "Success"},
      {ResultCodeToStr(ResultCode::Error), "Error"},
      {ResultCodeToStr(ResultCode::NoDevicesFound), "NoDevicesFound"},
      {ResultCodeToStr(ResultCode::InvalidDevice), "InvalidDevice"},
      {ResultCodeToStr(ResultCode::InitializationFailed), "InitializationFailed"},
      {ResultCodeToStr(ResultCode::LibraryLoadFailed), "LibraryLoadFailed"},
      {ResultCodeToStr(ResultCode::FunctionNotAvailable), "FunctionNotAvailable"},
      {ResultCodeToStr(ResultCode::NotImplemented), "NotImplemented"},
      {ResultCodeToStr(static_cast<ResultCode>(9)), "Unknown"},
      {ResultCodeToStr(static_cast<ResultCode>(-1)), "Unknown"},
      {CpuArchitectureToStr(CpuArchitecture::x86_64), "x86_64"},
      {CpuArchitectureToStr(CpuArchitecture::ARM64), "ARM64"},
      {CpuArchitectureToStr(CpuArchitecture::Unknown), "Unknown"},
      {CpuInstructionSetExtensionToStr(CpuInstructionSetExtension::AVX), "AVX"},
      {CpuInstructionSetExtensionToStr(CpuInstructionSetExtension::AVX2), "AVX2"},
      {CpuInstructionSetExtensionToStr(CpuInstructionSetExtension::AdvSIMD), "AdvSIMD"},
      {DeviceTypeToStr(DeviceType::Laptop), "Laptop"},
      {DeviceTypeToStr(DeviceType::Desktop), "Desktop"},
      {DeviceTypeToStr(DeviceType::MacMini), "MacMini"},
      {DeviceTypeToStr(DeviceType::MacStudio), "MacStudio"},
      {DeviceTypeToStr(DeviceType::Other), "Other"},
      {DeviceTypeToStr(static_cast<DeviceType>(7)), "Other"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::Unknown), "Unknown"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::ROCm), "ROCm"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::CUDA), "CUDA"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::OpenCl), "OpenCl"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::Metal), "Metal"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::DirectML), "DirectML"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::Vulkan), "Vulkan"},
      {GpuDetectionPlatformToStr(GpuDetectionPlatform::OpenVINO), "OpenVINO"},
      {GpuDetectionPlatformToStr(static_cast<GpuDetectionPlatform>(8)), "Unknown"},
      {GpuIntegrationTypeToStr(GpuIntegrationType::Unknown), "Unknown"},
      {GpuIntegrationTypeToStr(GpuIntegrationType::Integrated), "Integrated"},
      {GpuIntegrationTypeToStr(GpuIntegrationType::Discrete), "Discrete"},
      {GpuIntegrationTypeToStr(static_cast<GpuIntegrationType>(3)), "Unknown"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // EXPECT lets the loop continue after a mismatch, and the row number, counted from 0, tells
    // which entry failed; row 9 is the first out-of-range result code.
    EXPECT_EQ(cases[i].got, cases[i].expected) << "row " << i;
  }
}

TEST(SystemRecords, JoinsExtensionNames) {
  EXPECT_EQ(CpuInstructionSetExtensionsToStr({CpuInstructionSetExtension::AdvSIMD}), "AdvSIMD");
  EXPECT_EQ(CpuInstructionSetExtensionsToStr({}), "");
  const std::string both = CpuInstructionSetExtensionsToStr(
      {CpuInstructionSetExtension::AVX, CpuInstructionSetExtension::AVX2});
  // An unordered_set may iterate either way round, so both orders pass; only the names and the
  // separator are fixed.
  EXPECT_TRUE(both == "AVX, AVX2" || both == "AVX2, AVX") << both;
}

TEST(SystemRecords, OrderedMapKeepsFirstInsertionOrderAndReplacesInPlace) {
  InsertionOrderedMap map;
  map.Set("zeta", "1");
  map.Set("alpha", "2");
  map.Set("mid", "3");
  // Repeats the first key, so the map must still hold three entries, with zeta in front and its
  // value now 4.
  map.Set("zeta", "4");
  const std::vector<InsertionOrderedMap::Entry> expected = {
      {"zeta", "4"}, {"alpha", "2"}, {"mid", "3"}};
  EXPECT_EQ(std::vector(map.begin(), map.end()), expected);
  // ASSERT ends the test on null, because the next line dereferences the result.
  ASSERT_NE(map.Find("alpha"), nullptr);
  EXPECT_EQ(*map.Find("alpha"), "2");
  EXPECT_EQ(map.Find("beta"), nullptr);
}

}  // namespace
}  // namespace orlix::system
