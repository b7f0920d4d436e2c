#pragma once

#include <optional>
#include <string_view>

#include "operation_result.h"

// The input-device operations of the desktop add-on: Accessibility trust, the bounds of the
// focused text input in any application and typing text into it. All are called on the
// JavaScript thread, one at a time.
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

}  // namespace orlix
