/*
 * Lets JavaScript set up the simulated machine that the Apple wrappers read: one object comes in,
 * the shared machine is reset and then filled from its keys, and later meter calls see the new
 * values. Because each call starts with a reset, settings do not build up over several calls; a
 * key left out falls back to the reset state.
 */
#include "simulation_binding.h"

#include <cstdint>
#include <string>

#include "apple/sim/machine.h"

namespace {

// Takes either JavaScript number type. A Number is exact only up to 2^53, so figures near the
// 64-bit limits need a BigInt.
std::uint64_t Count(const Napi::Value& value) {
  if (value.IsBigInt()) {
    bool lossless = false;
    return value.As<Napi::BigInt>().Uint64Value(&lossless);
  }
  return static_cast<std::uint64_t>(value.As<Napi::Number>().Int64Value());
}

// Applies `config` to a freshly reset machine. Keys (all optional):
//   cputype, brand, osProductVersion, model (hw.model text), memsize (null: the read fails),
//   wireLimit, pageSize, vm: {free, inactive, purgeable, wire},
//   metal: {name (null: none), families, workingSet}, battery (boolean),
//   processes: {pid: [resident, footprint]}.
Napi::Value Simulate(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Tested before the reset, so a refused call leaves the previous machine as it was.
  if (info.Length() != 1 || !info[0].IsObject()) {
    throw Napi::TypeError::New(env, "simulate expects one machine object");
  }
  const Napi::Object config = info[0].As<Napi::Object>();
  apple::sim::Reset();
  auto& machine = apple::sim::Current();
  if (config.Has("cputype")) {
    apple::sim::SetByName("hw.cputype",
                          apple::sim::Int32(config.Get("cputype").As<Napi::Number>().Int32Value()));
  }
  for (const char* key : {"brand", "osProductVersion", "model"}) {
    if (!config.Has(key)) continue;
    // The last branch stands for osProductVersion by elimination, so a key added to the list above
    // needs a branch of its own.
    const std::string name = std::string(key) == "brand"   ? "machdep.cpu.brand_string"
                             : std::string(key) == "model" ? "hw.model"
                                                           : "kern.osproductversion";
    apple::sim::SetByName(name, apple::sim::Text(config.Get(key).As<Napi::String>().Utf8Value()));
  }
  if (config.Has("memsize")) {
    const Napi::Value memsize = config.Get("memsize");
    apple::sim::SetByMib(
        {apple::sysctl::kCtlHw, apple::sysctl::kHwMemsize},
        memsize.IsNull() ? apple::sim::Failure(EIO) : apple::sim::Uint64(Count(memsize)));
  }
  if (config.Has("wireLimit")) {
    apple::sim::SetByName("vm.global_user_wire_limit",
                          apple::sim::Uint64(Count(config.Get("wireLimit"))));
  }
  if (config.Has("pageSize")) machine.page_size = Count(config.Get("pageSize"));
  if (config.Has("vm")) {
    const Napi::Object vm = config.Get("vm").As<Napi::Object>();
    // A count left out becomes 0, so a vm object replaces the whole set rather than changing
    // single entries.
    auto count = [&](const char* key) {
      return vm.Has(key) ? static_cast<std::uint32_t>(Count(vm.Get(key))) : 0u;
    };
    // Both sets get the same figures: the available-RAM meter reads the 64-bit one and the
    // allocation check the other, so filling just one would make them disagree.
    machine.vm_statistics64 = machine.vm_statistics = {.free_count = count("free"),
                                                       .active_count = 0,
                                                       .inactive_count = count("inactive"),
                                                       .wire_count = count("wire"),
                                                       .purgeable_count = count("purgeable")};
  }
  // A value that is not an object, such as null, leaves the machine without a Metal device, the
  // same as omitting the key.
  if (config.Has("metal") && config.Get("metal").IsObject()) {
    const Napi::Object metal = config.Get("metal").As<Napi::Object>();
    apple::metal::Device device;
    if (metal.Has("name") && metal.Get("name").IsString()) {
      device.name = metal.Get("name").As<Napi::String>().Utf8Value();
    }
    if (metal.Has("families")) {
      const Napi::Array families = metal.Get("families").As<Napi::Array>();
      for (std::uint32_t i = 0; i < families.Length(); ++i) {
        device.families.push_back(families.Get(i).As<Napi::Number>().Int32Value());
      }
    }
    if (metal.Has("workingSet"))
      device.recommended_max_working_set_size = Count(metal.Get("workingSet"));
    machine.metal_device = std::move(device);
  }
  // Any truthy value adds the battery; a falsy one has the same effect as no key.
  if (config.Has("battery") && config.Get("battery").ToBoolean()) {
    machine.power_sources =
        apple::iokit::PowerSourcesInfo{std::vector{apple::sim::SourceOfType("InternalBattery")}};
  }
  if (config.Has("processes")) {
    const Napi::Object processes = config.Get("processes").As<Napi::Object>();
    const Napi::Array pids = processes.GetPropertyNames();
    for (std::uint32_t i = 0; i < pids.Length(); ++i) {
      const Napi::Value pid = pids.Get(i);
      const Napi::Array figures = processes.Get(pid).As<Napi::Array>();
      // Object keys arrive as property names, so the id is parsed back to an integer: {"42": [300,
      // 500]} becomes process 42 with 300 resident bytes and a footprint of 500.
      machine.processes[std::stoi(pid.ToString().Utf8Value())] = {
          .ri_resident_size = Count(figures.Get(0u)), .ri_phys_footprint = Count(figures.Get(1u))};
    }
  }
  return env.Undefined();
}

}  // namespace

// The add-on's entry point calls this only when LIBORLIX_SIMULATION is defined, so other builds
// export no simulate function.
void AddSimulationControls(Napi::Env env, Napi::Object exports) {
  exports.Set("simulate", Napi::Function::New(env, Simulate, "simulate"));
}
