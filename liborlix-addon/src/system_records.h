#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Plain records of the hardware survey and the memory meters, and the names the host sees for
// their enumerations.
namespace orlix::system {

enum class ResultCode : std::int32_t {
  Unset = 0,
  Success = 1,
  Error = 2,
  NoDevicesFound = 3,
  InvalidDevice = 4,
  InitializationFailed = 5,
  LibraryLoadFailed = 6,
  FunctionNotAvailable = 7,
  NotImplemented = 8,
};

// The outcome of one survey or meter: a code and a fixed English sentence.
struct [[nodiscard]] Result {
  ResultCode code = ResultCode::Unset;
  std::string message;

  bool operator==(const Result&) const = default;
};

enum class CpuArchitecture : std::int32_t { x86_64 = 0, ARM64 = 1, Unknown = 2 };
enum class CpuInstructionSetExtension : std::int32_t { AVX = 0, AVX2 = 1, AdvSIMD = 2 };
enum class DeviceType : std::int32_t {
  Laptop = 0,
  Desktop = 1,
  MacMini = 2,
  MacStudio = 3,
  Other = 4
};
enum class GpuDetectionPlatform : std::int32_t {
  Unknown = 0,
  ROCm = 1,
  CUDA = 2,
  OpenCl = 3,
  Metal = 4,
  DirectML = 5,
  Vulkan = 6,
  OpenVINO = 7,
};
enum class GpuIntegrationType : std::int32_t { Unknown = 0, Integrated = 1, Discrete = 2 };

// A string map that keeps its entries in the order they were first set: the host sees them in
// that order.
class InsertionOrderedMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Sets `key`, keeping its place when it is already present.
  void Set(std::string key, std::string value);
  const std::string* Find(std::string_view key) const;

  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool operator==(const InsertionOrderedMap&) const = default;

 private:
  std::vector<Entry> entries_;
};

struct CpuInfo {
  std::string name;
  CpuArchitecture architecture = CpuArchitecture::Unknown;
  std::unordered_set<CpuInstructionSetExtension> supportedInstructionSetExtensions;
};

struct GpuInfo {
  std::string name;
  std::int32_t deviceId = 0;
  std::uint64_t totalMemoryCapacityBytes = 0;
  std::uint64_t dedicatedMemoryCapacityBytes = 0;
  GpuIntegrationType integrationType = GpuIntegrationType::Unknown;
  GpuDetectionPlatform detectionPlatform = GpuDetectionPlatform::Unknown;
  std::string detectionPlatformVersion;
  InsertionOrderedMap otherInfo;
};

struct MetalGpuInfo {
  std::optional<std::string> deviceName;
  std::optional<std::int32_t> gpuFamily;
  std::optional<std::string> osProductVersion;
};

struct GpuLiveMemoryResult {
  Result result;
  std::optional<std::string> name;
  std::optional<std::int32_t> deviceId;
  std::optional<std::uint64_t> totalVramBytes;
  std::optional<std::uint64_t> freeVramBytes;
};

struct [[nodiscard]] HardwareSurveyResult {
  std::pair<Result, std::vector<GpuInfo>> gpuSurveyResult;
  std::pair<Result, CpuInfo> cpuSurveyResult;
};

// Names as the host reads them; values outside an enumeration read "Unknown" ("Other" for a
// device type).
std::string_view ResultCodeToStr(ResultCode code);
std::string_view CpuArchitectureToStr(CpuArchitecture architecture);
std::string_view CpuInstructionSetExtensionToStr(CpuInstructionSetExtension extension);
std::string_view DeviceTypeToStr(DeviceType type);
std::string_view GpuDetectionPlatformToStr(GpuDetectionPlatform platform);
std::string_view GpuIntegrationTypeToStr(GpuIntegrationType type);

// The extensions' names in the set's order, joined by ", ".
std::string CpuInstructionSetExtensionsToStr(
    const std::unordered_set<CpuInstructionSetExtension>& extensions);

}  // namespace orlix::system
