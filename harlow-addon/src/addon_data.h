#pragma once

#include <napi.h>

// What one environment (the main thread's or a worker's) keeps of this module; deleted with it.
struct AddonData {
  Napi::FunctionReference constructor;
  // Builds a streamed output of the common shape (one token, no candidates) in JavaScript and
  // hands it to the host's callback: an object literal made by the JIT costs a fraction of the
  // property-by-property building Node-API offers.
  Napi::FunctionReference output_builder;
};

// Makes this environment's data (constructor, output builder); called once by Init.
AddonData* CreateAddonData(Napi::Env env, Napi::Function constructor);
