/*
 * Makes the thread-safe functions that carry deliveries to JavaScript and posts into them; the
 * function knows nothing of result kinds, because each delivery makes its own call in Run.
 */
#include "delivery.h"

#include <string>
#include <utility>

#include "addon_data.h"
#include "logging.h"

namespace vocarin_addon {

DeliveryFunction NewDeliveryFunction(Napi::Env env, Napi::Function callback, const char* name) {
  DeliveryFunction::Options options;
  options.report = addon_support::ThrowReport::kToCaller;
  options.on_throw = [](const std::string& message) {
    LogLine("JavaScript callback threw: " + message);
  };
  // A borrowed pointer: the environment's AddonData goes on owning the teardown.
  options.teardown = env.GetInstanceData<AddonData>()->teardown.get();
  return DeliveryFunction::Create(
      env, callback, name,
      [](Napi::Env env, Napi::Function callback, Delivery* delivery) {
        delivery->Run(env, callback);
      },
      std::move(options));
}

void Post(const DeliveryFunction& function, std::unique_ptr<Delivery> delivery) {
  function.Call(std::move(delivery));
}

}  // namespace vocarin_addon
