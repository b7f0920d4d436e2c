#pragma once

#include <string_view>

// Foundation's system log: one line per message, stamped with the time and the process.
namespace apple {

void NSLog(std::string_view message);

}  // namespace apple
