#pragma once

#include <sstream>
#include <string_view>

// The input-device operations' debug lines: on only when ZEMLO_DEBUG_INPUT_DEVICE is set, not
// empty and does not start with '0'; each line goes to standard output, flushed.
namespace orlix {

// The switch, read from the environment once, on first use.
bool input_device_debug_enabled();

// Whether an environment value (null when unset) turns the switch on.
bool DebugSwitchFromValue(const char* value);

namespace debug {

inline constexpr std::string_view kPrefix = "[InputDeviceMode][native] ";
inline constexpr std::string_view kAnchorPrefix = "[MARRIN_MINI_INPUT_ANCHOR] ";

void WriteLine(std::string_view message, bool anchor);

// Writes the pieces, streamed with the default formatting, as one line when the switch is on;
// `anchor` adds the bounds search's second prefix.
template <typename... Pieces>
void Write(bool anchor, const Pieces&... pieces) {
  if (!input_device_debug_enabled()) return;
  std::ostringstream out;
  (out << ... << pieces);
  WriteLine(out.str(), anchor);
}

template <typename... Pieces>
void Line(const Pieces&... pieces) {
  Write(false, pieces...);
}

template <typename... Pieces>
void AnchorLine(const Pieces&... pieces) {
  Write(true, pieces...);
}

}  // namespace debug
}  // namespace orlix
