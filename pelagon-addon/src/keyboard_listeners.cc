// The global shortcut and Enter-stop listeners: event taps on the main run loop. Their states
// are process-wide. The operations may be called from any thread (each JavaScript environment
// calls them from its own) while the taps call back on the main run loop's thread, so both
// states are guarded by one lock, which a tap callback holds while it examines an event and
// reports it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "apple/event_tap.h"
#include "apple/hid_system.h"
#include "apple/iokit_registry.h"
#include "apple/monotonic_clock.h"
#include "apple/run_loop.h"
#include "input_device_debug.h"
#include "input_device_manager_apple.h"

namespace orlix {
namespace {

namespace cg = apple::cg;

// Virtual key codes.
constexpr std::uint16_t kReturn = 36;
constexpr std::uint16_t kRightCommand = 54;
constexpr std::uint16_t kLeftCommand = 55;
constexpr std::uint16_t kCapsLock = 57;
constexpr std::uint16_t kLeftOption = 58;
constexpr std::uint16_t kRightShift = 60;
constexpr std::uint16_t kRightOption = 61;
constexpr std::uint16_t kKeypadEnter = 76;

// Event flags and device bits.
constexpr std::uint64_t kCapsLockFlag = 0x10000;
constexpr std::uint64_t kShiftFlag = 0x20000;
constexpr std::uint64_t kCommandFlag = 0x100000;
constexpr std::uint64_t kOptionFlag = 0x80000;
constexpr std::uint64_t kRightShiftBit = 0x4;
constexpr std::uint64_t kLeftCommandBit = 0x8;
constexpr std::uint64_t kRightCommandBit = 0x10;
constexpr std::uint64_t kLeftOptionBit = 0x20;
constexpr std::uint64_t kRightOptionBit = 0x40;
constexpr std::uint64_t kEnterModifierMask = 0x1E0000;  // Shift, Control, Option, Command

// Both windows include their end: a second press exactly 700 ms after the first still pairs, since
// the checks reject only a larger gap.
constexpr std::uint64_t kRightShiftWindowNs = 700'000'000;
constexpr std::uint64_t kCapsLockWindowNs = 1'200'000'000;

// Guards both states. Recursive: a reported phase may stop or restart a listener on the same
// thread. Lock order: this lock, then the event-tap service's; a tap callback runs outside the
// service's lock and takes this one.
std::recursive_mutex& listeners_mutex = *new std::recursive_mutex;

// Each started tap is told its generation (as its user data); a callback whose tap has since
// been stopped or replaced (its event dispatched before the release) ignores the event.
std::uintptr_t last_generation = 0;

// Increments before converting, so the first generation is 1 and null stays free to mean that no
// tap is running. Both start operations call it with the lock held, which protects the shared
// counter.
void* NextGeneration() { return reinterpret_cast<void*>(++last_generation); }

struct GlobalShortcutListenerState {
  void* generation = nullptr;  // of the running tap
  cg::EventTap event_tap = 0;
  apple::cf::RunLoopSource run_loop_source = 0;
  InputDeviceGlobalShortcutMode mode = kRapidCaps;
  std::function<void(InputDeviceGlobalShortcutPhase)> callback;
  // The lock state as last recorded here. A Caps Lock event whose flag equals it is passed on
  // without counting as a press.
  bool caps_lock_state = false;
  bool caps_lock_state_before_first_press = false;
  // Set by the caller, not by the listener: reporting start or stop leaves it as it is. In the two
  // start/stop modes it makes a single press report stop.
  bool stop_phase_enabled = false;
  // True from the report of a held combination until a Command or Option event shows it no longer
  // held, so one hold gives one report.
  bool combination_latched = false;
  // Empty while no first press is waiting for its partner; the same goes for the Right Shift
  // field.
  std::optional<std::uint64_t> first_caps_lock_press_ns;
  std::optional<std::uint64_t> first_right_shift_press_ns;
};

struct EnterStopListenerState {
  void* generation = nullptr;  // of the running tap
  cg::EventTap event_tap = 0;
  apple::cf::RunLoopSource run_loop_source = 0;
  std::function<void()> callback;
  // Limits the listener to one report per start. Stopping clears it, and starting stops first, so
  // a restart arms it again.
  bool fired = false;
};

GlobalShortcutListenerState shortcut_state;
EnterStopListenerState enter_state;

// Runs `use` on an open HID parameter connection; false when any step fails.
template <typename Use>
bool WithHidConnection(Use use) {
  const apple::iokit::Object service = apple::iokit::GetMatchingService("IOHIDSystem");
  if (service == 0) return false;
  apple::iokit::Connect connect = 0;
  const int opened =
      apple::iokit::ServiceOpen(service, apple::iokit::kHidParamConnectType, &connect);
  // The service is needed only to open the connection, so it is released here whether or not
  // opening succeeded.
  apple::iokit::ObjectRelease(service);
  if (opened != 0) return false;
  // The result is kept in a variable so that the connection can be closed before returning.
  const bool ok = use(connect);
  (void)apple::iokit::ServiceClose(connect);
  return ok;
}

// An empty result means the state couldn't be read, which callers can tell apart from a lock that
// is off.
std::optional<bool> ReadCapsLockState() {
  bool state = false;
  const bool ok = WithHidConnection([&](apple::iokit::Connect connect) {
    return apple::iokit::HidGetModifierLockState(connect, apple::iokit::kHidCapsLockState,
                                                 &state) == 0;
  });
  if (!ok) return std::nullopt;
  return state;
}

void ReportShortcut(InputDeviceGlobalShortcutPhase phase) {
  // A copy: the callback may stop or restart the listener, replacing the stored one.
  if (auto callback = shortcut_state.callback) callback(phase);
}

void RestoreCapsLock(bool on) {
  if (!set_caps_lock_state(on) && input_device_debug_enabled()) {
    debug::Line("Failed to restore Caps Lock state after shortcut.");
  }
}

// Reports a toggle once when the configured Command and Option keys become held together. Returns
// false only for that event and true for the rest.
bool OnCommandOption(std::uint16_t key_code, std::uint64_t flags) {
  auto& s = shortcut_state;
  if (key_code != kRightCommand && key_code != kLeftCommand && key_code != kLeftOption &&
      key_code != kRightOption) {
    return true;
  }
  bool held = false;
  switch (s.mode) {
    case kAnyCommandOption:
      // Either the general flag or a device bit will do for each modifier, so left Command with
      // right Option counts. The other two modes test device bits alone: 0x8 with 0x20 is the left
      // pair, while 0x8 with 0x40 satisfies neither.
      held = (flags & (kCommandFlag | kLeftCommandBit | kRightCommandBit)) != 0 &&
             (flags & (kOptionFlag | kLeftOptionBit | kRightOptionBit)) != 0;
      break;
    case kLeftCommandOption:
      held = (flags & kLeftCommandBit) && (flags & kLeftOptionBit);
      break;
    default:
      held = (flags & kRightCommandBit) && (flags & kRightOptionBit);
      break;
  }
  if (!held) {
    s.combination_latched = false;
    return true;
  }
  if (s.combination_latched) return true;
  // Latched before reporting, because the callback may restart the listener; setting it afterwards
  // would leave the fresh listener latched without a report of its own.
  s.combination_latched = true;
  ReportShortcut(kShortcutToggle);
  return false;
}

bool OnRightShift(std::uint16_t key_code, std::uint64_t flags) {
  auto& s = shortcut_state;
  // The release of Right Shift also arrives as a flags change, but with its device bit cleared, so
  // only presses get past this line.
  if (key_code != kRightShift || (flags & kRightShiftBit) == 0) return true;
  const bool start_stop = s.mode == kDoubleRightShiftStartSingleRightShiftStop;
  if (start_stop && s.stop_phase_enabled) {
    s.first_right_shift_press_ns.reset();
    ReportShortcut(kShortcutStop);
    return false;
  }
  const std::uint64_t now = apple::MonotonicNanoseconds();
  // A press that comes too late becomes the new first press. With presses at 0, 800 and 1300 ms,
  // the second misses the 700 ms window and replaces the first, and the third pairs with it after
  // 500 ms.
  if (!s.first_right_shift_press_ns || now - *s.first_right_shift_press_ns > kRightShiftWindowNs) {
    s.first_right_shift_press_ns = now;
    return true;
  }
  // Cleared before reporting, so a third quick press begins a new pair instead of completing
  // another one.
  s.first_right_shift_press_ns.reset();
  ReportShortcut(start_stop ? kShortcutStart : kShortcutToggle);
  return false;
}

// Works on changes of the lock flag rather than on the key being held. Events that complete a
// shortcut return false, and the lock is put back so that using the shortcut doesn't leave it
// toggled.
bool OnCapsLock(std::uint16_t key_code, std::uint64_t flags) {
  auto& s = shortcut_state;
  if (key_code != kCapsLock) return true;
  const bool now_on = (flags & kCapsLockFlag) != 0;
  const bool previous = s.caps_lock_state;
  if (now_on == previous) return true;
  if (s.mode == kShiftCaps) {
    // Caps Lock without Shift is ordinary use in this mode: the new state is recorded, so the next
    // press is compared with the right value, and the event is passed on.
    if ((flags & kShiftFlag) == 0) {
      s.caps_lock_state = now_on;
      return true;
    }
    s.first_caps_lock_press_ns.reset();
    ReportShortcut(kShortcutToggle);
    RestoreCapsLock(previous);
    // Written after the callback, which may have restarted the listener and so stored a newly read
    // state; the record then agrees with the value just requested from the system.
    s.caps_lock_state = previous;
    return false;
  }
  if (s.mode == kDoubleCapsStartSingleCapsStop && s.stop_phase_enabled) {
    s.first_caps_lock_press_ns.reset();
    ReportShortcut(kShortcutStop);
    RestoreCapsLock(previous);
    s.caps_lock_state = previous;
    return false;
  }
  const std::uint64_t now = apple::MonotonicNanoseconds();
  if (!s.first_caps_lock_press_ns || now - *s.first_caps_lock_press_ns > kCapsLockWindowNs) {
    // Example with the lock off: the first press stores false here and true as the current state.
    // A second press 500 ms later arrives with the flag off, differs from the stored true,
    // completes the pair and restores false.
    s.caps_lock_state_before_first_press = previous;
    s.first_caps_lock_press_ns = now;
    s.caps_lock_state = now_on;
    return true;
  }
  s.first_caps_lock_press_ns.reset();
  ReportShortcut(s.mode == kDoubleCapsStartSingleCapsStop ? kShortcutStart : kShortcutToggle);
  RestoreCapsLock(s.caps_lock_state_before_first_press);
  s.caps_lock_state = s.caps_lock_state_before_first_press;
  return false;
}

bool global_shortcut_event_callback(cg::EventType type, const cg::TapEvent* event,
                                    void* generation) {
  // Held through the callback as well, so a stop from another thread waits until a report in
  // progress has returned.
  std::lock_guard lock(listeners_mutex);
  // The null test is needed besides the comparison: a stopped listener's generation is null too,
  // and two nulls would match.
  if (generation == nullptr || generation != shortcut_state.generation) return true;
  // macOS disables a tap whose callback takes too long. Without enabling it again the listener
  // would get no further events while still looking started.
  if (type == cg::EventType::kTapDisabledByTimeout) {
    if (shortcut_state.event_tap != 0) cg::TapEnable(shortcut_state.event_tap, true);
    return true;
  }
  if (type != cg::EventType::kFlagsChanged || event == nullptr) return true;
  switch (shortcut_state.mode) {
    case kAnyCommandOption:
    case kLeftCommandOption:
    case kRightCommandOption:
      return OnCommandOption(event->key_code, event->flags);
    case kDoubleRightShift:
    case kDoubleRightShiftStartSingleRightShiftStop:
      return OnRightShift(event->key_code, event->flags);
    case kRapidCaps:
    case kDoubleCapsStartSingleCapsStop:
    case kShiftCaps:
      return OnCapsLock(event->key_code, event->flags);
  }
  // Reached only when the mode holds a value outside the cases above; the event is then passed on.
  return true;
}

// Watches for Enter without consuming it: each path returns true, even the one that reports. This
// differs from the shortcut callback, which returns false for the event that completes a shortcut.
bool enter_stop_event_callback(cg::EventType type, const cg::TapEvent* event, void* generation) {
  std::lock_guard lock(listeners_mutex);
  if (generation == nullptr || generation != enter_state.generation) return true;
  if (type == cg::EventType::kTapDisabledByTimeout) {
    if (enter_state.event_tap != 0) cg::TapEnable(enter_state.event_tap, true);
    return true;
  }
  if (type != cg::EventType::kKeyDown || event == nullptr) return true;
  // Only a plain first press of Return or keypad Enter counts. Modifiers such as Shift,
  // auto-repeat, a source process ID or source user data each rule the event out, so an Enter
  // posted with such a source mark doesn't trigger the stop.
  if (!enter_state.fired && (event->key_code == kReturn || event->key_code == kKeypadEnter) &&
      (event->flags & kEnterModifierMask) == 0 && event->autorepeat == 0 &&
      event->source_pid == 0 && event->source_user_data == 0) {
    if (enter_state.callback) {
      // Set before the call because the callback may restart the listener, which clears it;
      // setting it afterwards would silence the new listener at once.
      enter_state.fired = true;
      auto callback = enter_state.callback;  // it may stop or restart the listener
      callback();
    }
  }
  return true;
}

// Takes the tap and its source off the main run loop and gives both back.
void ReleaseTap(cg::EventTap& tap, apple::cf::RunLoopSource& source) {
  // Each handle is zeroed as it is released, so a second call does nothing. The separate checks
  // also cover a start that failed after creating the tap but before it had a source.
  if (source != 0) {
    apple::cf::MainRunLoopRemoveSource(source);
    apple::cf::ReleaseRunLoopSource(std::exchange(source, 0));
  }
  if (tap != 0) {
    cg::TapEnable(tap, false);
    cg::TapRelease(std::exchange(tap, 0));
  }
}

}  // namespace

// Opens and closes its own connection on each call and touches none of the listener state, so it
// doesn't take the lock. False means that the service, the connection or the change itself failed.
bool set_caps_lock_state(bool on) {
  return WithHidConnection([on](apple::iokit::Connect connect) {
    return apple::iokit::HidSetModifierLockState(connect, apple::iokit::kHidCapsLockState, on) == 0;
  });
}

OperationResult input_device_start_global_shortcut_listener(
    InputDeviceGlobalShortcutMode mode,
    std::function<void(InputDeviceGlobalShortcutPhase)> callback) {
  // The permission and callback checks come before the stop below, so a call refused here leaves a
  // running listener untouched.
  if (OperationResult gate = ensure_accessibility(); !gate.ok) return gate;
  if (!callback)
    return OperationResult::Failure("Input-device global shortcut callback is missing.");
  // Held until the start is complete, so an event from the new tap waits until all its state is in
  // place. The stop call takes the same lock again, which the recursive mutex allows.
  std::lock_guard lock(listeners_mutex);
  (void)input_device_stop_global_shortcut_listener();

  const std::optional<bool> caps_lock = ReadCapsLockState();
  if (!caps_lock) debug::Line("Failed to read initial Caps Lock state; assuming off.");
  auto& s = shortcut_state;
  s.mode = mode;
  s.callback = std::move(callback);
  s.caps_lock_state = s.caps_lock_state_before_first_press = caps_lock.value_or(false);
  s.stop_phase_enabled = false;
  s.combination_latched = false;
  s.first_caps_lock_press_ns.reset();
  s.first_right_shift_press_ns.reset();

  // Must be set before the tap is created, because the tap receives this value as its user data
  // and the callback compares it with the stored one.
  s.generation = NextGeneration();
  s.event_tap = cg::TapCreateAtSessionHead(cg::TapOptions::kDefault,
                                           cg::EventMaskBit(cg::EventType::kFlagsChanged),
                                           global_shortcut_event_callback, s.generation);
  if (s.event_tap == 0) {
    s.callback = nullptr;
    s.generation = nullptr;
    return OperationResult::Failure("Failed to create input-device global shortcut event tap.");
  }
  s.run_loop_source = cg::CreateTapRunLoopSource(s.event_tap);
  // The tap already exists at this point, so the full stop is used to release it and clear the
  // callback and generation.
  if (s.run_loop_source == 0) {
    (void)input_device_stop_global_shortcut_listener();
    return OperationResult::Failure(
        "Failed to create input-device global shortcut run loop source.");
  }
  // The source joins the run loop before the tap is enabled, so there is somewhere to deliver
  // events once they begin.
  apple::cf::MainRunLoopAddSource(s.run_loop_source);
  cg::TapEnable(s.event_tap, true);
  debug::Line("Input-device global shortcut listener started.");
  return OperationResult::Success();
}

// Can be called when nothing is running, and succeeds then too. The mode and the recorded Caps
// Lock states are left alone because the next start overwrites them.
OperationResult input_device_stop_global_shortcut_listener() {
  std::lock_guard lock(listeners_mutex);
  auto& s = shortcut_state;
  // Cleared first, so an event already on its way for the old tap fails the generation check once
  // it gets the lock.
  s.generation = nullptr;
  ReleaseTap(s.event_tap, s.run_loop_source);
  s.callback = nullptr;
  s.stop_phase_enabled = false;
  s.combination_latched = false;
  s.first_caps_lock_press_ns.reset();
  s.first_right_shift_press_ns.reset();
  return OperationResult::Success();
}

OperationResult input_device_set_global_shortcut_stop_phase_enabled(bool enabled) {
  std::lock_guard lock(listeners_mutex);
  shortcut_state.stop_phase_enabled = enabled;
  // Drops a waiting first press, so it can't pair with a later one if the phase is switched off
  // again within the window.
  if (enabled) {
    shortcut_state.first_caps_lock_press_ns.reset();
    shortcut_state.first_right_shift_press_ns.reset();
  }
  return OperationResult::Success();
}

// Replaces a running Enter listener, but only after both checks pass. Failures after that go
// through the stop function, so they leave no tap, callback or generation behind.
OperationResult input_device_start_enter_stop_listener(std::function<void()> callback) {
  if (OperationResult gate = ensure_accessibility(); !gate.ok) return gate;
  if (!callback) return OperationResult::Failure("Talmira Enter callback is missing.");
  std::lock_guard lock(listeners_mutex);
  (void)input_device_stop_enter_stop_listener();
  enter_state.callback = std::move(callback);
  enter_state.generation = NextGeneration();
  enter_state.event_tap = cg::TapCreateAtSessionHead(
      cg::TapOptions::kDefault, cg::EventMaskBit(cg::EventType::kKeyDown),
      enter_stop_event_callback, enter_state.generation);
  if (enter_state.event_tap == 0) {
    (void)input_device_stop_enter_stop_listener();
    return OperationResult::Failure(
        "Keyboard observation is unavailable for Talmira Enter-to-stop.");
  }
  enter_state.run_loop_source = cg::CreateTapRunLoopSource(enter_state.event_tap);
  if (enter_state.run_loop_source == 0) {
    (void)input_device_stop_enter_stop_listener();
    return OperationResult::Failure("Failed to create Talmira Enter run loop source.");
  }
  apple::cf::MainRunLoopAddSource(enter_state.run_loop_source);
  cg::TapEnable(enter_state.event_tap, true);
  return OperationResult::Success();
}

OperationResult input_device_stop_enter_stop_listener() {
  std::lock_guard lock(listeners_mutex);
  enter_state.generation = nullptr;
  ReleaseTap(enter_state.event_tap, enter_state.run_loop_source);
  enter_state.callback = nullptr;
  // Arms the single report again for the next start.
  enter_state.fired = false;
  return OperationResult::Success();
}

}  // namespace orlix
