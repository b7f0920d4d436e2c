/*
 * Registers a teardown callback that sets ending_ before calling stop_, so work starting after the
 * stop already sees it.
 */
#include "engine_work.h"

#include <utility>

#include "addon_data.h"

EngineWork::EngineWork(Napi::Env env, std::function<void()> stop) : stop_(std::move(stop)) {
  registration_ = env.GetInstanceData<AddonData>()->teardown.producers().Add([this] {
    ending_.store(true, std::memory_order_release);
    stop_();
  });
}
