#pragma once

#include <napi.h>

#include "addon_support/environment_teardown.h"

namespace pelagon {

// What one environment (the main thread's or a worker's) keeps of this module; deleted with it.
struct EnvironmentData {
  explicit EnvironmentData(napi_env env) : teardown(env) {}

  // Stops the environment's listeners and drag reads when it ends.
  addon_support::EnvironmentTeardown teardown;
  addon_support::StopList::Registration listeners;  // the listeners' stop, kept for good
};

// The teardown of `env`, which Init made.
addon_support::EnvironmentTeardown& Teardown(Napi::Env env);

// Makes the environment's data (its cleanup hook) and sets the fifteen functions on `exports`.
Napi::Object Init(Napi::Env env, Napi::Object exports);

}  // namespace pelagon
