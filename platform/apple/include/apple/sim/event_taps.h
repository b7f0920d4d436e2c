#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "apple/event_tap.h"

// The simulated event taps and main run loop behind apple_sim: taps that creation or their
// run-loop source can refuse, events injected by tests and delivered to the enabled taps whose
// source is on the main run loop (the most recently created first, as head-inserted taps are),
// and the system's disabling of a slow tap. Safe to drive from any thread, as the window server
// is: taps are created, enabled and released under one lock, and an injected event reaches each
// callback outside it, on the injecting thread (which plays the main run loop's), so a callback
// may create or release taps. An event injected while another thread releases a tap may still
// reach that tap's callback, as an event already dispatched by a run loop does.
namespace apple::sim::taps {

struct Tap {
  apple::cg::TapOptions options = apple::cg::TapOptions::kDefault;
  std::uint64_t mask = 0;
  apple::cg::TapCallback callback = nullptr;
  void* user_info = nullptr;
  bool enabled = true;
};

struct EventTaps {
  bool tap_creation_fails = false;
  bool source_creation_fails = false;
  std::map<apple::cg::EventTap, Tap> taps;                          // live taps
  std::map<apple::cf::RunLoopSource, apple::cg::EventTap> sources;  // live sources
  std::set<apple::cf::RunLoopSource> on_main_run_loop;
  int taps_created = 0;
  int sources_created = 0;
  int releases_of_unknown = 0;
  std::uint64_t next_id = 1;
};

// The state itself, for tests that drive it from one thread.
EventTaps& Current();

// No taps, nothing failing.
void Reset();

// Delivers an event of `type` to the taps; true when none swallowed it.
bool Inject(apple::cg::EventType type, const apple::cg::TapEvent& event);

// The system disables `tap` for a slow callback and tells it so.
void DisableByTimeout(apple::cg::EventTap tap);

// The one live tap, or 0 when there is none or more than one.
apple::cg::EventTap OnlyTap();

// The number of live taps.
int LiveTaps();

}  // namespace apple::sim::taps
