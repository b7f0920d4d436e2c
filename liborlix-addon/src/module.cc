// Registration of the add-on "liborlix" through Node-API's module record, handed over by a
// static initialiser when the host loads the library.
#include <node_api.h>

#include "zemlo_core_wrapper.h"
#ifdef LIBORLIX_SIMULATION
#include "simulation_binding.h"
#endif

namespace {

napi_value ModuleInit(napi_env env, napi_value exports) {
  try {
    Napi::Object object = ZemloCoreWrapper::Init(Napi::Env(env), Napi::Object(env, exports));
#ifdef LIBORLIX_SIMULATION
    AddSimulationControls(Napi::Env(env), object);
#endif
    return object;
  } catch (const Napi::Error& error) {
    error.ThrowAsJavaScriptException();
    return nullptr;
  }
}

napi_module liborlix_module = {
    /*nm_version=*/1,
    /*nm_flags=*/0,
    /*nm_filename=*/__FILE__,
    /*nm_register_func=*/ModuleInit,
    /*nm_modname=*/"liborlix",
    /*nm_priv=*/nullptr,
    /*reserved=*/{nullptr, nullptr, nullptr, nullptr},
};

[[gnu::constructor]] void RegisterModule() { napi_module_register(&liborlix_module); }

}  // namespace
