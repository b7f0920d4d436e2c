/*
 * Appends each message to the current simulated machine's nslog list.
 */
#include "apple/nslog.h"

#include <string>

#include "apple/sim/machine.h"

namespace apple {

void NSLog(std::string_view message) { sim::Current().nslog.emplace_back(message); }

}  // namespace apple
