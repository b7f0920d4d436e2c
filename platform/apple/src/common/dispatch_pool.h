#pragma once

#include <chrono>
#include <string>

#include "apple/dispatch.h"

// What both layers build on: the queue itself, and the sleep of a stand-in's slow call.
namespace apple::dispatch {

// The queue behind each layer's QueueCreateSerial, which cannot fail.
QueueRef MakeSerialQueue(std::string label);

// Sleeps for `duration`, or until the process exits, whichever comes first. The pool joins its
// threads at exit; a stand-in that plays a slow service call by sleeping in a block (a drag
// pasteboard that takes long to answer) would hold the exit that long, which the service never
// does: the process ends with the call still in flight.
void SleepUnlessExiting(std::chrono::nanoseconds duration);

}  // namespace apple::dispatch
