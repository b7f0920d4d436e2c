#pragma once

#include <napi.h>

// `setWindowGlass(handle, options)`: places, updates or removes the glass effect view behind
// a host view's content. Throws for bad arguments; true when the glass is in place.
Napi::Value SetWindowGlass(const Napi::CallbackInfo& info);
