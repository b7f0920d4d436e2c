/*
 * Exposes the memory and CPU meters and the hardware survey to JavaScript as static methods of one
 * class. Init defines that class, keeps a reference to it with the environment and puts it on the
 * exports. Each method runs its body through Guard, checks or converts the arguments it takes,
 * asks a meter or the survey, and answers with a newly built JavaScript value. A survey passes
 * through nested converters, which write enumerations by name and byte counts as numbers.
 */
#include "zemlo_core_wrapper.h"

#include <cstdint>
#include <exception>
#include <string>

#include "addon_support/method_body.h"
#include "addon_support/own_property.h"
#include "hardware_survey.h"
#include "memory_observer.h"

namespace {

// Stateless; the members that are instance operations of the meters are called on it.
const zemlo_utils::MemoryObserver memObserver;

// Passes the length explicitly, because a string_view need not end in a NUL.
Napi::String Str(Napi::Env env, std::string_view text) {
  return Napi::String::New(env, text.data(), text.size());
}

using addon_support::Guard;
using addon_support::SetOwn;
using addon_support::ThrowTypeError;

// An array index as the name it is defined under (Node-API defines properties by name only).
Napi::String Index(Napi::Env env, std::uint32_t index) {
  return Napi::String::New(env, std::to_string(index));
}

// A JavaScript number is a double, exact for whole numbers up to 2^53 (9007199254740992 bytes, or
// 8 PiB); larger counts may be rounded. The signed parameter lets a negative figure such as -1
// reach the host unchanged.
Napi::Number Bytes(Napi::Env env, std::int64_t bytes) {
  return Napi::Number::New(env, static_cast<double>(bytes));
}

}  // namespace

// The code travels as its name, not its number: ResultCode::Success arrives as "Success", not 1.
// Renaming a text in ResultCodeToStr therefore changes what the host has to compare against.
Napi::Object ResultToJS(Napi::Env env, const orlix::system::Result& result) {
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "code", Str(env, orlix::system::ResultCodeToStr(result.code)));
  SetOwn(object, "message", Str(env, result.message));
  return object;
}

Napi::Object GpuInfoToJS(Napi::Env env, const orlix::system::GpuInfo& gpu) {
  using namespace orlix::system;
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "name", Str(env, gpu.name));
  SetOwn(object, "deviceId", Napi::Number::New(env, static_cast<double>(gpu.deviceId)));
  // The unsigned 64-bit capacities become doubles too, so they are exact only up to 2^53.
  SetOwn(object, "totalMemoryCapacityBytes",
         Napi::Number::New(env, static_cast<double>(gpu.totalMemoryCapacityBytes)));
  SetOwn(object, "dedicatedMemoryCapacityBytes",
         Napi::Number::New(env, static_cast<double>(gpu.dedicatedMemoryCapacityBytes)));
  SetOwn(object, "integrationType", Str(env, GpuIntegrationTypeToStr(gpu.integrationType)));
  SetOwn(object, "detectionPlatform", Str(env, GpuDetectionPlatformToStr(gpu.detectionPlatform)));
  SetOwn(object, "detectionPlatformVersion", Str(env, gpu.detectionPlatformVersion));
  Napi::Object other = Napi::Object::New(env);
  // Defining the entries in map order keeps that order for the host, except that JavaScript lists
  // integer-like keys such as "0" ahead of the others.
  for (const auto& [key, value] : gpu.otherInfo) SetOwn(other, Str(env, key), Str(env, value));
  SetOwn(object, "otherInfo", other);
  return object;
}

Napi::Object CpuInfoToJS(Napi::Env env, const orlix::system::CpuInfo& cpu) {
  using namespace orlix::system;
  Napi::Object object = Napi::Object::New(env);
  SetOwn(object, "name", Str(env, cpu.name));
  SetOwn(object, "architecture", Str(env, CpuArchitectureToStr(cpu.architecture)));
  Napi::Array extensions = Napi::Array::New(env);
  std::uint32_t index = 0;
  // The set has no fixed order, so the positions in this array carry no meaning; the host should
  // test for membership instead of reading a given index.
  for (CpuInstructionSetExtension extension : cpu.supportedInstructionSetExtensions) {
    SetOwn(extensions, Index(env, index++), Str(env, CpuInstructionSetExtensionToStr(extension)));
  }
  SetOwn(object, "supportedInstructionSetExtensions", extensions);
  return object;
}

// Each half of the survey carries its own outcome next to its data, so the host can read a failed
// GPU survey and a successful CPU survey from the same object.
Napi::Object HardwareSurveyResultToJS(Napi::Env env,
                                      const orlix::system::HardwareSurveyResult& survey) {
  Napi::Object object = Napi::Object::New(env);
  // With no GPUs this is still an array, of length 0, so the host can iterate without a null
  // check.
  Napi::Array gpus = Napi::Array::New(env, survey.gpuSurveyResult.second.size());
  std::uint32_t index = 0;
  for (const auto& gpu : survey.gpuSurveyResult.second) {
    SetOwn(gpus, Index(env, index++), GpuInfoToJS(env, gpu));
  }
  Napi::Object gpu_result = Napi::Object::New(env);
  SetOwn(gpu_result, "result", ResultToJS(env, survey.gpuSurveyResult.first));
  SetOwn(gpu_result, "gpuInfo", gpus);
  SetOwn(object, "gpuSurveyResult", gpu_result);
  Napi::Object cpu_result = Napi::Object::New(env);
  SetOwn(cpu_result, "result", ResultToJS(env, survey.cpuSurveyResult.first));
  SetOwn(cpu_result, "cpuInfo", CpuInfoToJS(env, survey.cpuSurveyResult.second));
  SetOwn(object, "cpuSurveyResult", cpu_result);
  return object;
}

// Runs once for each environment that loads the add-on. The handle scope frees the temporary
// handles made here on return; the constructor outlives it through the persistent reference and
// the exports object.
Napi::Object ZemloCoreWrapper::Init(Napi::Env env, Napi::Object exports) {
  Napi::HandleScope scope(env);
  // Static members only, none writable, enumerable or configurable.
  constexpr auto kStatic = napi_static;
  // The two error codes are plain values fixed at definition time. Both are -1, so the host
  // compares a meter's answer with the constant for that meter.
  Napi::Function constructor = DefineClass(
      env, "ZemloCore",
      {
          StaticMethod("getCpuUsage", &ZemloCoreWrapper::GetCpuUsage, kStatic),
          StaticValue("CPU_USAGE_ERROR_CODE", Napi::Number::New(env, -1), kStatic),
          StaticValue("RAM_METER_ERROR_CODE", Napi::Number::New(env, -1), kStatic),
          StaticMethod("getMachinePhysicalRAM", &ZemloCoreWrapper::GetMachinePhysicalRAM, kStatic),
          StaticMethod("getAvailableRAM", &ZemloCoreWrapper::GetAvailableRAM, kStatic),
          StaticMethod("getMachinePhysicalVRAM", &ZemloCoreWrapper::GetMachinePhysicalVRAM,
                       kStatic),
          StaticMethod("getAvailableVRAM", &ZemloCoreWrapper::GetAvailableVRAM, kStatic),
          StaticMethod("getAvailableVRAMByDevice", &ZemloCoreWrapper::GetAvailableVRAMByDevice,
                       kStatic),
          StaticMethod("getProcessUsedRAM", &ZemloCoreWrapper::GetProcessUsedRAM, kStatic),
          StaticMethod("willFailToAllocate", &ZemloCoreWrapper::WillFailToAllocate, kStatic),
          StaticMethod("surveyHardware", &ZemloCoreWrapper::SurveyHardware, kStatic),
          StaticMethod("getDeviceType", &ZemloCoreWrapper::GetDeviceType, kStatic),
      });
  // The class reference belongs to this environment (the main thread's or a worker's) and is
  // deleted when that environment is torn down, never after it.
  auto* reference = new Napi::FunctionReference(Napi::Persistent(constructor));
  // An environment has a single instance-data slot, so any other code in the add-on that set its
  // own data would displace this reference.
  env.SetInstanceData<Napi::FunctionReference>(reference);
  exports.Set("ZemloCore", constructor);
  return exports;
}

// Runs when JavaScript calls new on the class. The object it makes carries none of the members
// above, since they are all static.
ZemloCoreWrapper::ZemloCoreWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<ZemloCoreWrapper>(info) {
  Napi::HandleScope scope(info.Env());
}

Napi::Value ZemloCoreWrapper::GetCpuUsage(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // Needs at least two arguments and ignores extras. The type check comes before As, which only
    // relabels the handle and converts nothing.
    if (info.Length() < 2) return ThrowTypeError(env, "Two arguments expected for GetCpuUsage");
    if (!info[0].IsNumber() || !info[1].IsNumber()) {
      return ThrowTypeError(env, "Both GetCpuUsage arguments must be numbers!");
    }
    // Int32Value drops fractions and turns NaN and infinities into 0, so 1.9 is passed on as 1.
    const float usage = zemlo_utils::GetCpuUsage(info[0].As<Napi::Number>().Int32Value(),
                                                 info[1].As<Napi::Number>().Int32Value());
    return Napi::Number::New(env, static_cast<double>(usage));
  });
}

Napi::Value ZemloCoreWrapper::GetMachinePhysicalRAM(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    return Bytes(env, zemlo_utils::MemoryObserver::getMachinePhysicalRAM());
  });
}

Napi::Value ZemloCoreWrapper::GetAvailableRAM(const Napi::CallbackInfo& info) {
  return Guard(
      info, [](Napi::Env env) -> Napi::Value { return Bytes(env, memObserver.getAvailableRAM()); });
}

Napi::Value ZemloCoreWrapper::GetMachinePhysicalVRAM(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    return Bytes(env, zemlo_utils::MemoryObserver::getMachinePhysicalVRAM());
  });
}

Napi::Value ZemloCoreWrapper::GetAvailableVRAM(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    return Bytes(env, memObserver.getAvailableVRAM());
  });
}

Napi::Value ZemloCoreWrapper::GetAvailableVRAMByDevice(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    // There are two levels of outcome: one for the query as a whole and one inside each device's
    // entry, so a single device can report a failure while the others still give figures.
    auto [result, devices] = zemlo_utils::MemoryObserver::getAvailableVRAMByDevice();
    Napi::Array list = Napi::Array::New(env, devices.size());
    std::uint32_t index = 0;
    for (const auto& device : devices) {
      Napi::Object element = Napi::Object::New(env);
      SetOwn(element, "result", ResultToJS(env, device.result));
      // An empty optional leaves its key out altogether, so the host reads undefined for it, not
      // null or 0. A present value of 0 is still written, because the test is on the optional and
      // not on the number.
      if (device.name) SetOwn(element, "name", Str(env, *device.name));
      if (device.deviceId) {
        SetOwn(element, "deviceId", Napi::Number::New(env, static_cast<double>(*device.deviceId)));
      }
      if (device.totalVramBytes) {
        SetOwn(element, "totalVramBytes",
               Napi::Number::New(env, static_cast<double>(*device.totalVramBytes)));
      }
      if (device.freeVramBytes) {
        SetOwn(element, "freeVramBytes",
               Napi::Number::New(env, static_cast<double>(*device.freeVramBytes)));
      }
      SetOwn(list, Index(env, index++), element);
    }
    Napi::Object object = Napi::Object::New(env);
    SetOwn(object, "result", ResultToJS(env, result));
    SetOwn(object, "deviceResults", list);
    return object;
  });
}

Napi::Value ZemloCoreWrapper::GetProcessUsedRAM(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // Wants exactly one argument, unlike GetCpuUsage, which tolerates extras.
    if (info.Length() != 1)
      return ThrowTypeError(env, "One argument expected for GetProcessUsedRAM");
    // The comparison uses the converted integer: 0.5 and NaN both become 0 and are refused, while
    // 12.9 is accepted and read as 12. The left operand guards the right one, which needs a
    // number.
    if (!info[0].IsNumber() || info[0].As<Napi::Number>().Int32Value() <= 0) {
      return ThrowTypeError(env, "GetProcessUsedRAM PID must be a non-negative number!");
    }
    return Bytes(env, zemlo_utils::MemoryObserver::getProcessUsedRAM(
                          info[0].As<Napi::Number>().Int32Value()));
  });
}

// Has no count check of its own: a missing argument reads as undefined and so meets the same
// conversion as any other value that is not a number.
Napi::Value ZemloCoreWrapper::WillFailToAllocate(const Napi::CallbackInfo& info) {
  return Guard(info, [&](Napi::Env env) -> Napi::Value {
    // Node-API's own conversion decides what a count is (a TypeError for anything else).
    const std::int64_t bytes = info[0].As<Napi::Number>().Int64Value();
    return Napi::Boolean::New(env, memObserver.willFailToAllocate(bytes));
  });
}

Napi::Value ZemloCoreWrapper::SurveyHardware(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    return HardwareSurveyResultToJS(env, orlix::system::SurveyHardware());
  });
}

Napi::Value ZemloCoreWrapper::GetDeviceType(const Napi::CallbackInfo& info) {
  return Guard(info, [](Napi::Env env) -> Napi::Value {
    return Str(env, orlix::system::DeviceTypeToStr(orlix::system::GetDeviceType()));
  });
}
