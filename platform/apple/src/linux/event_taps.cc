// Event taps and the main run loop's sources on Linux. No event tap is to be had without
// privileges (the system code reaches none without Accessibility trust, which Linux never
// gives): creating a tap answers no tap, and the run loop calls do nothing.
#include "apple/event_tap.h"
#include "apple/run_loop.h"

namespace apple::cg {

EventTap TapCreateAtSessionHead(TapOptions, std::uint64_t, TapCallback, void*) { return 0; }
void TapEnable(EventTap, bool) {}
bool TapIsEnabled(EventTap) { return false; }
cf::RunLoopSource CreateTapRunLoopSource(EventTap) { return 0; }
void TapRelease(EventTap) {}

}  // namespace apple::cg

namespace apple::cf {

void MainRunLoopAddSource(RunLoopSource) {}
void MainRunLoopRemoveSource(RunLoopSource) {}
void ReleaseRunLoopSource(RunLoopSource) {}

}  // namespace apple::cf
