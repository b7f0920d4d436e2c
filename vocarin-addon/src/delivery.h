#pragma once
// Carrying events from native threads to JavaScript callbacks.

#include <napi.h>

#include <memory>

#include "addon_support/safe_function.h"

namespace vocarin_addon {

// One event carried to the JavaScript thread. A delivery that is dropped (the environment is
// being torn down) is destroyed without running.
class Delivery {
 public:
  virtual ~Delivery() = default;
  // Calls `callback` (or does its own work) on the JavaScript thread.
  virtual void Run(Napi::Env env, Napi::Function callback) = 0;
};

// A thread-safe function carrying deliveries. Posting through it once Node has freed it (its
// last share released, or its environment ended) does nothing.
using DeliveryFunction = addon_support::SafeFunction<Delivery>;

// Creates a delivery function over `callback`: unbounded queue, one share. A callback that
// throws is reported by one line on standard error and later deliveries still run; a delivery
// into an environment that is ending is dropped quietly and stops the environment's producers.
// The environment's AddonData must be set.
DeliveryFunction NewDeliveryFunction(Napi::Env env, Napi::Function callback, const char* name);

// Posts without blocking; a delivery that cannot be posted is dropped. Any thread.
void Post(const DeliveryFunction& function, std::unique_ptr<Delivery> delivery);

}  // namespace vocarin_addon
