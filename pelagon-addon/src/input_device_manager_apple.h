#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "operation_result.h"

// The input-device operations of the desktop add-on: Accessibility trust, the bounds of the
// focused text input in any application, typing text into it, and the global-shortcut and
// Enter-stop keyboard listeners. The listener operations may be called from any thread (each
// JavaScript environment calls them from its own) while the listeners' callbacks run on the
// main run loop's thread; the listeners' state is guarded by a lock of their own.
namespace orlix {

// A rectangle in global screen points, as the accessibility interface gives it.
struct InputBounds {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Whether the process is trusted for Accessibility; shows nothing.
bool input_device_is_accessibility_trusted();

// Asks for trust, letting the system show its permission prompt; whether trusted now.
bool input_device_prompt_accessibility_trust();

// The gate of the operations that read or drive other applications: never prompts.
OperationResult ensure_accessibility();

// The bounds of the focused text input: its selected-text range, then its own frame, then the
// frames of up to eight parents. With `changed_only`, no bounds when the focused element is the
// one the previous call remembered.
std::optional<InputBounds> input_device_get_focused_input_bounds(bool changed_only);

// Types `text` (UTF-8) into the focused application with synthetic key events, using the keys
// of the user's layouts where one produces a character and the events' Unicode strings
// otherwise.
OperationResult input_device_send_text_via_keyboard_event(std::string_view text);

// The gestures the global shortcut listener detects.
enum InputDeviceGlobalShortcutMode : std::int32_t {
  kRapidCaps = 0,                                  // Caps Lock twice within 1200 ms: toggle
  kDoubleCapsStartSingleCapsStop = 1,              // twice: start; with the stop phase, once: stop
  kShiftCaps = 2,                                  // Caps Lock while Shift is held: toggle
  kAnyCommandOption = 3,                           // any Command with any Option: toggle
  kLeftCommandOption = 4,                          // left Command with left Option: toggle
  kRightCommandOption = 5,                         // right Command with right Option: toggle
  kDoubleRightShift = 6,                           // right Shift twice within 700 ms: toggle
  kDoubleRightShiftStartSingleRightShiftStop = 7,  // twice: start; with the stop phase, once: stop
};

enum InputDeviceGlobalShortcutPhase : std::int32_t {
  kShortcutToggle = 0,
  kShortcutStart = 1,
  kShortcutStop = 2,
};

// Starts the global shortcut listener (stopping a running one first): an event tap on the main
// run loop that reports `mode`'s gesture to `callback` and swallows the keys that complete it.
OperationResult input_device_start_global_shortcut_listener(
    InputDeviceGlobalShortcutMode mode,
    std::function<void(InputDeviceGlobalShortcutPhase)> callback);
OperationResult input_device_stop_global_shortcut_listener();

// With the stop phase on, a single press reports stop in the start/stop modes (1 and 7).
OperationResult input_device_set_global_shortcut_stop_phase_enabled(bool enabled);

// Starts the Enter-stop listener (stopping a running one first): `callback` runs once, on the
// first plain Return or keypad Enter typed on the keyboard; the key still reaches the
// application.
OperationResult input_device_start_enter_stop_listener(std::function<void()> callback);
OperationResult input_device_stop_enter_stop_listener();

// Sets the Caps Lock state through the HID system; true on success.
bool set_caps_lock_state(bool on);

}  // namespace orlix
