#pragma once

#include <napi.h>

namespace pelagon {

// Test builds only: functions that drive the simulated platform (trust, the focused element,
// keyboard layouts and taps, the clock, the network path, views, display settings and the drag
// pasteboard). Release builds link the Linux layer and never have them.
void AddSimulationControls(Napi::Env env, Napi::Object exports);

}  // namespace pelagon
