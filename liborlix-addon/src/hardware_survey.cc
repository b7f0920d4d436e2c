/*
 * Builds the hardware records from sysctl values, the I/O registry, the power sources and the
 * default Metal device. SurveyHardware joins the GPU and CPU surveys, and each of these reads
 * hw.cputype for itself, since it decides both the architecture and whether a GPU record is made.
 * GetDeviceType works apart from them: it takes a model identifier from sysctl or else from the
 * registry, tries the rules that need the model alone, and asks for power sources only when these
 * decide nothing. The functions here share no state, so they can be called in any order and query
 * the system again on each call.
 */
#include "hardware_survey.h"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "apple/iokit_registry.h"
#include "apple/metal_device.h"
#include "apple/power_sources.h"
#include "apple/sysctl.h"
#include "memory_observer.h"
#include "system_queries.h"

namespace orlix::system {
namespace {

constexpr std::int32_t kCpuTypeX86_64 = 0x1000007;
constexpr std::int32_t kCpuTypeArm64 = 0x100000C;
// Limit for the brand and OS version texts. A value of exactly 256 bytes without a NUL is kept
// whole; a longer one makes the read fail instead of being cut.
constexpr std::size_t kTextCapacity = 256;
// Metal's Apple GPU families 1 to 20, asked from the highest down.
constexpr int kFirstAppleFamily = 1001;
constexpr int kLastAppleFamily = 1020;

std::optional<std::int32_t> ReadCpuType() {
  std::int32_t type = 0;
  int error = 0;
  if (!zemlo_utils::internal::ReadByName("hw.cputype", &type, &error)) return std::nullopt;
  return type;
}

// Trims the end only: "Mac16,9\0\0" becomes "Mac16,9", while a NUL between other bytes stays.
// Bytes that are all NUL end up empty, which both callers treat as no model.
void DropTrailingNuls(std::string& bytes) {
  while (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
}

std::optional<std::string> ModelFromSysctl() {
  // The empty buffer asks for the size alone; the second call then fills a buffer of that size.
  auto size = apple::sysctl::ByName("hw.model", {});
  if (!size || *size == 0) return std::nullopt;
  std::string buffer(*size, '\0');
  auto written = apple::sysctl::ByName("hw.model", std::as_writable_bytes(std::span(buffer)));
  if (!written || *written == 0) return std::nullopt;
  // The value can change between the two calls, so the count is capped at the buffer's size: the
  // resize may shrink the text but never pads it.
  buffer.resize(std::min(*written, buffer.size()));
  DropTrailingNuls(buffer);
  if (buffer.empty()) return std::nullopt;
  return buffer;
}

std::optional<std::string> ModelFromRegistry() {
  // Owns the registry object, so every return below releases it.
  zemlo_utils::internal::IoObject expert(
      apple::iokit::GetMatchingService("IOPlatformExpertDevice"));
  if (!expert) return std::nullopt;
  auto value = apple::iokit::CreateProperty(expert.get(), "model");
  if (!value) return std::nullopt;
  switch (value->type) {
    case apple::CfValue::Type::kString:
      // An empty string has no UTF-8 form to convert.
      if (value->bytes.empty()) return std::nullopt;
      // Cut at the first NUL, unlike the data case, which loses only trailing ones. Without a NUL,
      // find gives npos and substr keeps the whole text.
      return value->bytes.substr(0, value->bytes.find('\0'));
    case apple::CfValue::Type::kData: {
      std::string bytes = value->bytes;
      DropTrailingNuls(bytes);
      if (bytes.empty()) return std::nullopt;
      return bytes;
    }
    case apple::CfValue::Type::kOther:
      break;
  }
  return std::nullopt;
}

// A source without a description or type is skipped, not taken as the end of the list, so a
// battery listed after it still counts.
bool HasInternalBattery() {
  auto info = apple::iokit::CopyPowerSourcesInfo();
  if (!info || !info->sources) return false;
  for (const auto& source : *info->sources) {
    if (!source || !source->type) continue;
    if (source->type->type == apple::CfValue::Type::kString &&
        source->type->bytes == "InternalBattery") {
      return true;
    }
  }
  return false;
}

// substr shortens its count to the text's length, so a text shorter than the prefix simply
// compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// Rules that the model identifier decides alone; nullopt when none applies.
std::optional<DeviceType> ClassifyByModel(std::string_view model) {
  if (StartsWith(model, "MacBook")) return DeviceType::Laptop;
  if (StartsWith(model, "Macmini")) return DeviceType::MacMini;
  if (StartsWith(model, "MacStudio")) return DeviceType::MacStudio;
  // These identifiers carry no product name, so they are matched whole: "Mac14,3" is a Mac mini,
  // but "Mac14,30" is left to the battery test.
  if (IsOneOf(model, {"Mac14,3", "Mac14,12", "Mac16,10", "Mac16,11"})) return DeviceType::MacMini;
  if (IsOneOf(model,
              {"Mac13,1", "Mac13,2", "Mac14,13", "Mac14,14", "Mac15,13", "Mac15,14", "Mac16,9"})) {
    return DeviceType::MacStudio;
  }
  return std::nullopt;
}

}  // namespace

CpuInfo SurveyCpuMac() {
  CpuInfo info;
  if (auto brand =
          zemlo_utils::internal::ReadTextByName("machdep.cpu.brand_string", kTextCapacity)) {
    info.name = std::move(*brand);
  }
  auto type = ReadCpuType();
  // The brand is already stored, so a record returned here still has its name.
  if (!type) return info;
  if (*type == kCpuTypeX86_64) {
    info.architecture = CpuArchitecture::x86_64;
    std::int32_t avx2 = 0;
    int error = 0;
    if (zemlo_utils::internal::ReadByName("hw.optional.avx2_0", &avx2, &error) && avx2 != 0) {
      info.supportedInstructionSetExtensions.insert(CpuInstructionSetExtension::AVX2);
    }
  } else if (*type == kCpuTypeArm64) {
    info.architecture = CpuArchitecture::ARM64;
    info.supportedInstructionSetExtensions.insert(CpuInstructionSetExtension::AdvSIMD);
  }
  return info;
}

// Only a std::runtime_error becomes an Error result. A brand or type that cannot be read is still
// a Success, with defaults in the record.
std::pair<Result, CpuInfo> SurveyCpu() {
  try {
    return {Result{ResultCode::Success, ""}, SurveyCpuMac()};
  } catch (const std::runtime_error& error) {
    return {Result{ResultCode::Error, error.what()}, CpuInfo{}};
  }
}

MetalGpuInfo QueryMetalGpuInfo() {
  MetalGpuInfo info;
  if (auto device = apple::metal::CreateSystemDefaultDevice()) {
    info.deviceName = device->name;
    // Going down, the first hit is the highest family: a device supporting 1003, 1009 and 1001
    // stops at 1009 and is stored as 9. Without a hit the field stays unset.
    for (int family = kLastAppleFamily; family >= kFirstAppleFamily; --family) {
      if (device->SupportsFamily(family)) {
        info.gpuFamily = family - 1000;
        break;
      }
    }
  }
  // Read outside the device check, so the version is reported even when there is no Metal device.
  info.osProductVersion =
      zemlo_utils::internal::ReadTextByName("kern.osproductversion", kTextCapacity);
  return info;
}

std::pair<Result, std::vector<GpuInfo>> SurveyGpus() {
  std::pair<Result, std::vector<GpuInfo>> query;
  auto type = ReadCpuType();
  // An unreadable CPU type counts as another platform, and no Metal device is created for it.
  if (!type || *type != kCpuTypeArm64) {
    query.first = {ResultCode::NoDevicesFound,
                   "No Apple GPUs found or not an Apple ARM64 platform."};
  } else {
    GpuInfo gpu;
    // A failed meter's -1 is kept as the all-ones count, as hosts expect it.
    gpu.totalMemoryCapacityBytes =
        static_cast<std::uint64_t>(zemlo_utils::MemoryObserver::getMachinePhysicalRAM());
    gpu.dedicatedMemoryCapacityBytes =
        static_cast<std::uint64_t>(zemlo_utils::MemoryObserver::getMachinePhysicalVRAM());
    gpu.deviceId = 0;
    gpu.integrationType = GpuIntegrationType::Integrated;
    gpu.detectionPlatform = GpuDetectionPlatform::Metal;
    MetalGpuInfo metal = QueryMetalGpuInfo();
    gpu.name = metal.deviceName.value_or("Apple Silicon");
    // Hosts read the product version first.
    if (metal.osProductVersion) gpu.otherInfo.Set("osProductVersion", *metal.osProductVersion);
    if (metal.gpuFamily) {
      gpu.otherInfo.Set("metalGpuFamilyNumeric", std::to_string(*metal.gpuFamily));
    }
    query.first = {ResultCode::Success, "Successfully queried Apple Silicon for GPU Info."};
    query.second.push_back(std::move(gpu));
  }
  if (query.first.code == ResultCode::Success) return query;
  query.first.message = "Error trying to query Apple gpus: " + query.first.message;
  return query;
}

HardwareSurveyResult SurveyHardware() {
  HardwareSurveyResult survey;
  auto gpus = SurveyGpus();
  survey.gpuSurveyResult.first = std::move(gpus.first);
  if (survey.gpuSurveyResult.first.code == ResultCode::Success) {
    survey.gpuSurveyResult.second = std::move(gpus.second);
  }
  auto cpu = SurveyCpu();
  survey.cpuSurveyResult.first = std::move(cpu.first);
  if (survey.cpuSurveyResult.first.code == ResultCode::Success) {
    survey.cpuSurveyResult.second = std::move(cpu.second);
  }
  return survey;
}

DeviceType GetDeviceType() {
  std::optional<std::string> model = ModelFromSysctl();
  if (!model) model = ModelFromRegistry();
  if (model) {
    if (auto type = ClassifyByModel(*model)) return *type;
  }
  // Must come before the name rules below: "Mac15,3" is a laptop with a battery and a desktop
  // without one. It also serves machines whose model is unknown.
  if (HasInternalBattery()) return DeviceType::Laptop;
  if (!model) return DeviceType::Other;
  if (StartsWith(*model, "iMac") || StartsWith(*model, "Mac")) return DeviceType::Desktop;
  return DeviceType::Other;
}

}  // namespace orlix::system
