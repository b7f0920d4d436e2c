#pragma once

#include <napi.h>

// Test builds only: adds `simulate(machine)` to the exports, which replaces the simulated
// machine the add-on then surveys. Release builds link the Linux layer and never have it.
void AddSimulationControls(Napi::Env env, Napi::Object exports);
