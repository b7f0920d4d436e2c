// The add-on "pelagon": its entry point, as the host's loader looks it up.
#include <napi.h>

#include "pelagon_module.h"
#ifdef PELAGON_SIMULATION
#include "simulation_binding.h"
#endif

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  Napi::Object object = pelagon::Init(env, exports);
#ifdef PELAGON_SIMULATION
  pelagon::AddSimulationControls(env, object);
#endif
  return object;
}

}  // namespace

NODE_API_MODULE(pelagon, Init)
