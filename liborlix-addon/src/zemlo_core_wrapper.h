#pragma once

#include <napi.h>

#include "export.h"
#include "system_records.h"

// The JavaScript class ZemloCore: static members only, each checking its arguments and turning
// a survey record or a meter's figure into plain JavaScript values.
class ZemloCoreWrapper : public Napi::ObjectWrap<ZemloCoreWrapper> {
 public:
  // Defines the class and stores it on `exports` as "ZemloCore".
  static Napi::Object Init(Napi::Env env, Napi::Object exports);

  explicit ZemloCoreWrapper(const Napi::CallbackInfo& info);
  ~ZemloCoreWrapper() override = default;

  static Napi::Value GetCpuUsage(const Napi::CallbackInfo& info);
  static Napi::Value GetMachinePhysicalRAM(const Napi::CallbackInfo& info);
  static Napi::Value GetAvailableRAM(const Napi::CallbackInfo& info);
  static Napi::Value GetMachinePhysicalVRAM(const Napi::CallbackInfo& info);
  static Napi::Value GetAvailableVRAM(const Napi::CallbackInfo& info);
  static Napi::Value GetAvailableVRAMByDevice(const Napi::CallbackInfo& info);
  static Napi::Value GetProcessUsedRAM(const Napi::CallbackInfo& info);
  static Napi::Value WillFailToAllocate(const Napi::CallbackInfo& info);
  static Napi::Value SurveyHardware(const Napi::CallbackInfo& info);
  static Napi::Value GetDeviceType(const Napi::CallbackInfo& info);
};

// Record conversions into new JavaScript objects (keys in the order the host reads them).
ORLIX_EXPORT Napi::Object ResultToJS(Napi::Env env, const orlix::system::Result& result);
ORLIX_EXPORT Napi::Object GpuInfoToJS(Napi::Env env, const orlix::system::GpuInfo& gpu);
ORLIX_EXPORT Napi::Object CpuInfoToJS(Napi::Env env, const orlix::system::CpuInfo& cpu);
ORLIX_EXPORT Napi::Object HardwareSurveyResultToJS(
    Napi::Env env, const orlix::system::HardwareSurveyResult& survey);
