#pragma once

#include <napi.h>

#include "addon_support/environment_teardown.h"

// What one environment (the main thread's or a worker's) keeps of this module; deleted with it.
struct AddonData {
  explicit AddonData(napi_env env) : teardown(env) {}

  Napi::FunctionReference constructor;
  // Builds a streamed output of the common shape (one token, no candidates) in JavaScript and
  // hands it to the host's callback: an object literal made by the JIT costs a fraction of the
  // property-by-property building Node-API offers.
  Napi::FunctionReference output_builder;
  // Stops this environment's predictions and uploads, running or queued, when the process exits
  // or the environment ends (a worker terminated or exiting): neither waits for a generation
  // nobody will receive.
  addon_support::EnvironmentTeardown teardown;
};

// Makes this environment's data (constructor, output builder, teardown); called once by Init.
AddonData* CreateAddonData(Napi::Env env, Napi::Function constructor);
