#pragma once

#include <utility>
#include <vector>

#include "system_records.h"

// The hardware survey: CPU brand, architecture and extensions, the Apple-silicon GPU through
// Metal, and the kind of device. No function fails for a failed system query: the records keep
// their defaults and the results say what was found.
namespace orlix::system {

HardwareSurveyResult SurveyHardware();
std::pair<Result, std::vector<GpuInfo>> SurveyGpus();
std::pair<Result, CpuInfo> SurveyCpu();
CpuInfo SurveyCpuMac();
MetalGpuInfo QueryMetalGpuInfo();

// Laptop, desktop, Mac mini, Mac Studio or other, from the model identifier and, when it does
// not decide, whether the machine runs on an internal battery.
DeviceType GetDeviceType();

}  // namespace orlix::system
