// The module libpelagon_bindings: fifteen functions over the desktop operations, and the
// thread-safe functions that carry listener events to JavaScript.
//
// Locks: `slots_mutex` (the three slots) is taken before the listeners' own lock (a start or
// stop of the native listener runs under it, so two JavaScript environments, the main thread
// and workers, never start or stop one at the same time), and that before a listener
// function's own lock (a native callback queues an event under its listener's lock).
#include <napi.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "addon_support/own_property.h"
#include "addon_support/safe_function.h"
#include "drag_pasteboard_image.h"
#include "input_device_manager_apple.h"
#include "network_conditions_apple.h"
#include "pelagon_module.h"
#include "window_glass.h"

namespace {

using orlix::OperationResult;

// The text a queued call carries (none for Enter-stop).
struct Job {
  std::string text;
  bool has_text = false;
};

// The thread-safe function of one running listener. Native callbacks queue through their own
// copy, which may outlive the listener: once released (by a stop, a restart or the
// environment's end) or finalised by Node, queueing does nothing.
using ListenerFunction = addon_support::SafeFunction<Job>;

// One listener kind's slot: the running listener's function and the environment that started
// it (the main thread's or a worker's).
struct Slot {
  ListenerFunction function;
  napi_env env = nullptr;
};

std::mutex slots_mutex;
Slot enter_stop_slot;
Slot shortcut_slot;
Slot network_slot;

// Releases and empties `slot`.
void releaseThreadSafeFunction(Slot& slot) {
  slot.function.Release();
  slot = Slot();
}

Napi::Object makeResultObject(Napi::Env env, const OperationResult& result) {
  Napi::Object object = Napi::Object::New(env);
  addon_support::SetOwn(object, "success", result.ok);
  if (!result.ok && !result.message.empty()) addon_support::SetOwn(object, "error", result.message);
  return object;
}

Napi::Object Failure(Napi::Env env, const char* message) {
  return makeResultObject(env, OperationResult::Failure(message));
}

ListenerFunction MakeFunction(Napi::Env env, const Napi::Function& callback, const char* resource) {
  ListenerFunction::Options options;
  options.teardown = &pelagon::Teardown(env);
  return ListenerFunction::Create(
      env, callback, resource,
      [](Napi::Env env, Napi::Function callback, Job* job) {
        if (job->has_text) {
          callback.Call(env.Global(), {Napi::String::New(env, job->text)});
        } else {
          callback.Call(env.Global(), {});
        }
      },
      options);
}

// Starts a listener whose callback the caller has already checked: stops the running one and
// releases its function (whatever the stop answers), makes a function over `callback`, starts
// with it, and keeps it in `slot` on success or releases it on failure.
template <typename Start, typename Stop>
Napi::Value StartListener(Napi::Env env, Slot& slot, const Napi::Function& callback,
                          const char* resource, Stop stop, Start start) {
  std::lock_guard lock(slots_mutex);
  (void)stop();
  releaseThreadSafeFunction(slot);
  ListenerFunction function = MakeFunction(env, callback, resource);
  const OperationResult result = start(function);
  if (result.ok) {
    slot = Slot{function, env};
  } else {
    function.Release();
  }
  return makeResultObject(env, result);
}

template <typename Stop>
Napi::Value StopListener(Napi::Env env, Slot& slot, Stop stop) {
  std::lock_guard lock(slots_mutex);
  const OperationResult result = stop();
  releaseThreadSafeFunction(slot);
  return makeResultObject(env, result);
}

const char* PhaseName(orlix::InputDeviceGlobalShortcutPhase phase) {
  switch (phase) {
    case orlix::kShortcutStart:
      return "start";
    case orlix::kShortcutStop:
      return "stop";
    default:
      return "toggle";
  }
}

const char* CostStateName(orlix::NetworkCostState state) {
  switch (state) {
    case orlix::kNetworkUnrestricted:
      return "unrestricted";
    case orlix::kNetworkMetered:
      return "metered";
    case orlix::kNetworkConstrained:
      return "constrained";
    default:
      return "unknown";
  }
}

bool ShortcutMode(const std::string& name, orlix::InputDeviceGlobalShortcutMode* mode) {
  static constexpr std::pair<const char*, orlix::InputDeviceGlobalShortcutMode> kModes[] = {
      {"rapidCaps", orlix::kRapidCaps},
      {"doubleCapsStartSingleCapsStop", orlix::kDoubleCapsStartSingleCapsStop},
      {"shiftCaps", orlix::kShiftCaps},
      {"anyCommandOption", orlix::kAnyCommandOption},
      {"leftCommandOption", orlix::kLeftCommandOption},
      {"rightCommandOption", orlix::kRightCommandOption},
      {"doubleRightShift", orlix::kDoubleRightShift},
      {"doubleRightShiftStartSingleRightShiftStop",
       orlix::kDoubleRightShiftStartSingleRightShiftStop},
  };
  for (const auto& [text, value] : kModes) {
    if (name == text) {
      *mode = value;
      return true;
    }
  }
  return false;
}

Napi::Value getFocusedInputBoundsValue(Napi::Env env, bool changed_only) {
  const std::optional<orlix::InputBounds> bounds =
      orlix::input_device_get_focused_input_bounds(changed_only);
  if (!bounds) return env.Null();
  Napi::Object object = Napi::Object::New(env);
  addon_support::SetOwn(object, "x", bounds->x);
  addon_support::SetOwn(object, "y", bounds->y);
  addon_support::SetOwn(object, "width", bounds->width);
  addon_support::SetOwn(object, "height", bounds->height);
  return object;
}

Napi::Value IsAccessibilityTrusted(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), orlix::input_device_is_accessibility_trusted());
}

Napi::Value PromptAccessibilityTrust(const Napi::CallbackInfo& info) {
  return Napi::Boolean::New(info.Env(), orlix::input_device_prompt_accessibility_trust());
}

Napi::Value GetFocusedInputBounds(const Napi::CallbackInfo& info) {
  return getFocusedInputBoundsValue(info.Env(), false);
}

Napi::Value GetChangedFocusedInputBounds(const Napi::CallbackInfo& info) {
  return getFocusedInputBoundsValue(info.Env(), true);
}

Napi::Value StartEnterStopListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    return Failure(env, "Missing Talmira Enter callback");
  }
  return StartListener(env, enter_stop_slot, info[0].As<Napi::Function>(), "Talmira Enter-to-stop",
                       orlix::input_device_stop_enter_stop_listener,
                       [](const ListenerFunction& function) {
                         return orlix::input_device_start_enter_stop_listener(
                             [function] { function.Call(std::make_unique<Job>()); });
                       });
}

Napi::Value StopEnterStopListener(const Napi::CallbackInfo& info) {
  return StopListener(info.Env(), enter_stop_slot, orlix::input_device_stop_enter_stop_listener);
}

Napi::Value SendTextViaKeyboardEvent(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsString()) return Failure(env, "Missing text parameter");
  const std::string text = info[0].As<Napi::String>().Utf8Value();
  return makeResultObject(env, orlix::input_device_send_text_via_keyboard_event(text));
}

Napi::Value StartGlobalShortcutListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 2 || !info[0].IsString() || !info[1].IsFunction()) {
    return Failure(env, "Missing input-device global shortcut mode or callback");
  }
  orlix::InputDeviceGlobalShortcutMode mode;
  if (!ShortcutMode(info[0].As<Napi::String>().Utf8Value(), &mode)) {
    return Failure(env, "Unsupported input-device global shortcut mode");
  }
  return StartListener(
      env, shortcut_slot, info[1].As<Napi::Function>(), "Input-device global shortcut listener",
      orlix::input_device_stop_global_shortcut_listener, [mode](const ListenerFunction& function) {
        return orlix::input_device_start_global_shortcut_listener(
            mode, [function](orlix::InputDeviceGlobalShortcutPhase phase) {
              function.Call(std::make_unique<Job>(Job{PhaseName(phase), true}));
            });
      });
}

Napi::Value SetGlobalShortcutStopPhaseEnabled(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsBoolean()) {
    return Failure(env, "Missing input-device global shortcut stop phase enabled flag");
  }
  std::lock_guard lock(slots_mutex);
  return makeResultObject(env, orlix::input_device_set_global_shortcut_stop_phase_enabled(
                                   info[0].As<Napi::Boolean>().Value()));
}

Napi::Value StopGlobalShortcutListener(const Napi::CallbackInfo& info) {
  return StopListener(info.Env(), shortcut_slot, orlix::input_device_stop_global_shortcut_listener);
}

Napi::Value StartNetworkCostStateListener(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsFunction()) {
    return Failure(env, "Missing network cost state callback");
  }
  return StartListener(
      env, network_slot, info[0].As<Napi::Function>(), "Network cost state listener",
      orlix::network_conditions_stop_cost_state_listener, [](const ListenerFunction& function) {
        return orlix::network_conditions_start_cost_state_listener(
            [function](orlix::NetworkCostState state) {
              function.Call(std::make_unique<Job>(Job{CostStateName(state), true}));
            });
      });
}

Napi::Value StopNetworkCostStateListener(const Napi::CallbackInfo& info) {
  return StopListener(info.Env(), network_slot, orlix::network_conditions_stop_cost_state_listener);
}

Napi::Value GetNetworkCostState(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), CostStateName(orlix::network_conditions_get_cost_state()));
}

// The end of environment `env` (a worker terminated or exiting, the process exiting): the
// listeners it started are stopped and their thread-safe functions released; those of other
// environments keep running.
void StopListenersOf(napi_env env) {
  std::lock_guard lock(slots_mutex);
  if (enter_stop_slot.env == env) {
    (void)orlix::input_device_stop_enter_stop_listener();
    releaseThreadSafeFunction(enter_stop_slot);
  }
  if (shortcut_slot.env == env) {
    (void)orlix::input_device_stop_global_shortcut_listener();
    releaseThreadSafeFunction(shortcut_slot);
  }
  if (network_slot.env == env) {
    (void)orlix::network_conditions_stop_cost_state_listener();
    releaseThreadSafeFunction(network_slot);
  }
}

}  // namespace

namespace pelagon {

addon_support::EnvironmentTeardown& Teardown(Napi::Env env) {
  return env.GetInstanceData<EnvironmentData>()->teardown;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  auto data = std::make_unique<EnvironmentData>(env);
  if (!data->teardown.Hooked()) NAPI_THROW(Napi::Error::New(env), exports);
  data->listeners = data->teardown.producers().Add([raw = napi_env(env)] { StopListenersOf(raw); });
  env.SetInstanceData<EnvironmentData>(data.release());
  const std::pair<const char*, Napi::Function::Callback> functions[] = {
      {"setWindowGlass", SetWindowGlass},
      {"readDragPasteboardImage", ReadDragPasteboardImage},
      {"isAccessibilityTrusted", IsAccessibilityTrusted},
      {"promptAccessibilityTrust", PromptAccessibilityTrust},
      {"getFocusedInputBounds", GetFocusedInputBounds},
      {"getChangedFocusedInputBounds", GetChangedFocusedInputBounds},
      {"startEnterStopListener", StartEnterStopListener},
      {"stopEnterStopListener", StopEnterStopListener},
      {"sendTextViaKeyboardEvent", SendTextViaKeyboardEvent},
      {"startGlobalShortcutListener", StartGlobalShortcutListener},
      {"setGlobalShortcutStopPhaseEnabled", SetGlobalShortcutStopPhaseEnabled},
      {"startNetworkCostStateListener", StartNetworkCostStateListener},
      {"stopNetworkCostStateListener", StopNetworkCostStateListener},
      {"getNetworkCostState", GetNetworkCostState},
      {"stopGlobalShortcutListener", StopGlobalShortcutListener},
  };
  for (const auto& [name, function] : functions) {
    exports.Set(name, Napi::Function::New(env, function, name));
  }
  return exports;
}

}  // namespace pelagon
