// The module's entry points, as the host's loader looks them up.
#include <node_api.h>

#include <cstdint>

#include "pelagon_module.h"
#ifdef PELAGON_SIMULATION
#include "simulation_binding.h"
#endif

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  try {
    Napi::Object object = pelagon::Init(Napi::Env(env), Napi::Object(env, exports));
#ifdef PELAGON_SIMULATION
    pelagon::AddSimulationControls(Napi::Env(env), object);
#endif
    return object;
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

// The Node-API version the module declares to the host, which its interface fixes at 4 (as the
// speech-recognition add-on's); the newer calls it makes exist in every host it supports.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 4; }

}  // extern "C"
