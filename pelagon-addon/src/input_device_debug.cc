/*
 * Turns an environment value into a switch fixed for the life of the process, and writes a message
 * with its prefixes as one flushed string; WriteLine itself does not consult the switch.
 */
#include "input_device_debug.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace orlix {

bool DebugSwitchFromValue(const char* value) {
  return value != nullptr && value[0] != '\0' && value[0] != '0';
}

bool input_device_debug_enabled() {
  static const bool enabled = DebugSwitchFromValue(std::getenv("ZEMLO_DEBUG_INPUT_DEVICE"));
  return enabled;
}

namespace debug {

void WriteLine(std::string_view message, bool anchor) {
  std::string line(kPrefix);
  if (anchor) line += kAnchorPrefix;
  line += message;
  line += '\n';
  std::cout << line << std::flush;
}

}  // namespace debug
}  // namespace orlix
