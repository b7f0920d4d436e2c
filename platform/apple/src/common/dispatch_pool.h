#pragma once

#include <string>

#include "apple/dispatch.h"

// Shared by both layers' QueueCreateSerial: the queue itself, which cannot fail.
namespace apple::dispatch {

QueueRef MakeSerialQueue(std::string label);

}  // namespace apple::dispatch
