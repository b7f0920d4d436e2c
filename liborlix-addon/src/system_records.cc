/*
 * Gives the survey records their lookup and their names: an ordered string map searched from front
 * to back, and switches that turn enumeration values into the fixed text the host reads. The
 * naming functions return views of string literals, so a result stays valid for the life of the
 * program. Their switches have no default label; the return after each one catches numbers cast
 * from outside the enumeration. The joiner builds its list from the single-extension switch.
 */
#include "system_records.h"

namespace orlix::system {

// Looks for an equal key before appending, so a key occurs at most once. After zeta=1 and alpha=2,
// setting zeta=4 changes the first entry and leaves the order alone.
void InsertionOrderedMap::Set(std::string key, std::string value) {
  for (auto& [k, v] : entries_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the vector's own storage, so a later Set that appends may reallocate and
// leave it dangling. Null means the key is absent.
const std::string* InsertionOrderedMap::Find(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::string_view ResultCodeToStr(ResultCode code) {
  switch (code) {
    case ResultCode::Unset:
      return "Unset";
    case ResultCode::Success:
      return "Success";
    case ResultCode::Error:
      return "Error";
    case ResultCode::NoDevicesFound:
      return "NoDevicesFound";
    case ResultCode::InvalidDevice:
      return "InvalidDevice";
    case ResultCode::InitializationFailed:
      return "InitializationFailed";
    case ResultCode::LibraryLoadFailed:
      return "LibraryLoadFailed";
    case ResultCode::FunctionNotAvailable:
      return "FunctionNotAvailable";
    case ResultCode::NotImplemented:
      return "NotImplemented";
  }
  return "Unknown";
}

std::string_view CpuArchitectureToStr(CpuArchitecture architecture) {
  switch (architecture) {
    case CpuArchitecture::x86_64:
      return "x86_64";
    case CpuArchitecture::ARM64:
      return "ARM64";
    case CpuArchitecture::Unknown:
      return "Unknown";
  }
  return "Unknown";
}

std::string_view CpuInstructionSetExtensionToStr(CpuInstructionSetExtension extension) {
  switch (extension) {
    case CpuInstructionSetExtension::AVX:
      return "AVX";
    case CpuInstructionSetExtension::AVX2:
      return "AVX2";
    case CpuInstructionSetExtension::AdvSIMD:
      return "AdvSIMD";
  }
  return "Unknown";
}

std::string_view DeviceTypeToStr(DeviceType type) {
  switch (type) {
    case DeviceType::Laptop:
      return "Laptop";
    case DeviceType::Desktop:
      return "Desktop";
    case DeviceType::MacMini:
      return "MacMini";
    case DeviceType::MacStudio:
      return "MacStudio";
    case DeviceType::Other:
      return "Other";
  }
  // An unlisted device type shares the name of a real enumerator, so the host cannot tell the two
  // apart.
  return "Other";
}

std::string_view GpuDetectionPlatformToStr(GpuDetectionPlatform platform) {
  switch (platform) {
    case GpuDetectionPlatform::Unknown:
      return "Unknown";
    case GpuDetectionPlatform::ROCm:
      return "ROCm";
    case GpuDetectionPlatform::CUDA:
      return "CUDA";
    case GpuDetectionPlatform::OpenCl:
      return "OpenCl";
    case GpuDetectionPlatform::Metal:
      return "Metal";
    case GpuDetectionPlatform::DirectML:
      return "DirectML";
    case GpuDetectionPlatform::Vulkan:
      return "Vulkan";
    case GpuDetectionPlatform::OpenVINO:
      return "OpenVINO";
  }
  return "Unknown";
}

std::string_view GpuIntegrationTypeToStr(GpuIntegrationType type) {
  switch (type) {
    case GpuIntegrationType::Unknown:
      return "Unknown";
    case GpuIntegrationType::Integrated:
      return "Integrated";
    case GpuIntegrationType::Discrete:
      return "Discrete";
  }
  return "Unknown";
}

std::string CpuInstructionSetExtensionsToStr(
    const std::unordered_set<CpuInstructionSetExtension>& extensions) {
  std::string joined;
  for (CpuInstructionSetExtension extension : extensions) {
    // The separator goes before each name but the first, so an empty set gives an empty string.
    if (!joined.empty()) joined += ", ";
    joined += CpuInstructionSetExtensionToStr(extension);
  }
  return joined;
}

}  // namespace orlix::system
