#pragma once

// The calling thread's run loop.
namespace apple::cf {

// Runs the calling thread's run loop in the default mode for `seconds`, firing its sources.
void RunCurrentRunLoopInDefaultMode(double seconds);

}  // namespace apple::cf
