#pragma once

#include <cstdint>

// Run loops: the calling thread's, and the main thread's sources.
namespace apple::cf {

// Runs the calling thread's run loop in the default mode for `seconds`, firing its sources.
void RunCurrentRunLoopInDefaultMode(double seconds);

// A run-loop source; 0 is none. Each is given back with ReleaseRunLoopSource.
using RunLoopSource = std::uint64_t;

// Adds or removes `source` on the main run loop in the common modes.
void MainRunLoopAddSource(RunLoopSource source);
void MainRunLoopRemoveSource(RunLoopSource source);

void ReleaseRunLoopSource(RunLoopSource source);

}  // namespace apple::cf
