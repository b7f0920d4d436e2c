#pragma once

#include <napi.h>

namespace pelagon {

// Registers the cleanup hook and the fifteen functions on `exports`.
Napi::Object Init(Napi::Env env, Napi::Object exports);

}  // namespace pelagon
