// The module's entry points: registration defines the AsrEngine class on the exports.
#include <napi.h>

#include "asr_engine_wrapper.h"

extern "C" {

__attribute__((visibility("default"))) napi_value napi_register_module_v1(napi_env env,
                                                                          napi_value exports) {
  try {
    return vocarin_addon::AsrEngineWrapper::Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

__attribute__((visibility("default"))) int32_t node_api_module_get_api_version_v1() { return 4; }

}  // extern "C"
