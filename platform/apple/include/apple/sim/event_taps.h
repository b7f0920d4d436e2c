#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "apple/event_tap.h"

// The simulated event taps and main run loop behind apple_sim: taps that creation or their
// run-loop source can refuse, events injected by tests and delivered to the enabled taps whose
// source is on the main run loop (the most recently created first, as head-inserted taps are),
// and the system's disabling of a slow tap. Driven from the thread that plays the main thread.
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

EventTaps& Current();

// No taps, nothing failing.
void Reset();

// Delivers an event of `type` to the taps; true when none swallowed it.
bool Inject(apple::cg::EventType type, const apple::cg::TapEvent& event);

// The system disables `tap` for a slow callback and tells it so.
void DisableByTimeout(apple::cg::EventTap tap);

// The one live tap, or 0 when there is none or more than one.
apple::cg::EventTap OnlyTap();

}  // namespace apple::sim::taps
