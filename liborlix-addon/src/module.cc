// The add-on "liborlix": its entry point, as the host's loader looks it up.
#include <napi.h>

#include "zemlo_core_wrapper.h"
#ifdef LIBORLIX_SIMULATION
#include "simulation_binding.h"
#endif

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Napi::Object object = ZemloCoreWrapper::Init(env, exports);
#ifdef LIBORLIX_SIMULATION
  AddSimulationControls(env, object);
#endif
  return object;
}

}  // namespace

NODE_API_MODULE(liborlix, Init)
