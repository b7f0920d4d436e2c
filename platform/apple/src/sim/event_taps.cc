/*
 * Simulates event taps and the main run loop's sources in one state behind one mutex. A client
 * creates a tap, makes a source from it and adds that source to the run loop; Inject then offers
 * an event to the taps, and each can let it pass or, if its options allow, stop it. Callbacks run
 * with the mutex free, because it is not recursive and they may call the functions here.
 */
#include "apple/sim/event_taps.h"

#include <mutex>
#include <vector>

namespace apple::sim::taps {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

// Doesn't lock: the functions here take Mutex() before they touch the state, and other users must
// do the same.
EventTaps& Current() {
  static EventTaps state;
  return state;
}

void Reset() {
  std::lock_guard lock(Mutex());
  // The id counter starts over too, so an id from before a Reset can come up again for another
  // tap.
  Current() = EventTaps{};
}

bool Inject(apple::cg::EventType type, const apple::cg::TapEvent& event) {
  // Most recent first; a tap's callback may stop or start listeners (here or on another
  // thread), so the list is taken first and each tap looked up again before it is called.
  std::vector<apple::cg::EventTap> order;
  {
    std::lock_guard lock(Mutex());
    const auto& taps = Current().taps;
    // Ids rise with each creation and the map is ordered by id, so walking it backwards gives the
    // newest first: 5, 3, 1.
    for (auto it = taps.rbegin(); it != taps.rend(); ++it) order.push_back(it->first);
  }
  for (apple::cg::EventTap id : order) {
    Tap tap;
    {
      std::lock_guard lock(Mutex());
      auto& state = Current();
      auto it = state.taps.find(id);
      if (it == state.taps.end()) continue;
      // Copied under the lock, so the callback and its user_info can still be read if the tap is
      // erased once the lock is gone.
      tap = it->second;
      bool on_run_loop = false;
      for (const auto& [source, source_tap] : state.sources) {
        // A tap can have several sources; one of them on the run loop is enough.
        on_run_loop |= source_tap == id && state.on_main_run_loop.count(source) > 0;
      }
      if (!on_run_loop || !tap.enabled || (tap.mask & apple::cg::EventMaskBit(type)) == 0) {
        continue;
      }
    }
    // Outside the lock, as a run loop calls a source: the callback may create or release taps.
    const bool pass = tap.callback(type, &event, tap.user_info);
    // Only a kDefault tap can stop an event, and the older taps then never see it. The result of a
    // tap with other options is ignored.
    if (!pass && tap.options == apple::cg::TapOptions::kDefault) return false;
  }
  return true;
}

void DisableByTimeout(apple::cg::EventTap id) {
  Tap tap;
  {
    std::lock_guard lock(Mutex());
    auto it = Current().taps.find(id);
    if (it == Current().taps.end()) return;
    // Disabled before the callback runs, so a callback that calls TapEnable leaves the tap
    // enabled. The callback gets a null event here and must check the type before reading it.
    it->second.enabled = false;
    tap = it->second;
  }
  tap.callback(apple::cg::EventType::kTapDisabledByTimeout, nullptr, tap.user_info);
}

apple::cg::EventTap OnlyTap() {
  std::lock_guard lock(Mutex());
  const auto& taps = Current().taps;
  // Zero stands for no tap as well as for several.
  return taps.size() == 1 ? taps.begin()->first : 0;
}

int LiveTaps() {
  std::lock_guard lock(Mutex());
  return static_cast<int>(Current().taps.size());
}

}  // namespace apple::sim::taps

namespace apple::cg {

EventTap TapCreateAtSessionHead(TapOptions options, std::uint64_t mask, TapCallback callback,
                                void* user_info) {
  std::lock_guard lock(sim::taps::Mutex());
  auto& state = sim::taps::Current();
  if (state.tap_creation_fails) return 0;
  // Taps and sources draw on one counter, so their ids never coincide: a source made right after
  // tap 7 is 8.
  const EventTap id = state.next_id++;
  state.taps[id] = sim::taps::Tap{options, mask, callback, user_info, true};
  ++state.taps_created;
  return id;
}

void TapEnable(EventTap tap, bool enable) {
  std::lock_guard lock(sim::taps::Mutex());
  auto it = sim::taps::Current().taps.find(tap);
  if (it != sim::taps::Current().taps.end()) it->second.enabled = enable;
}

bool TapIsEnabled(EventTap tap) {
  std::lock_guard lock(sim::taps::Mutex());
  auto it = sim::taps::Current().taps.find(tap);
  return it != sim::taps::Current().taps.end() && it->second.enabled;
}

cf::RunLoopSource CreateTapRunLoopSource(EventTap tap) {
  std::lock_guard lock(sim::taps::Mutex());
  auto& state = sim::taps::Current();
  if (state.source_creation_fails || state.taps.count(tap) == 0) return 0;
  const cf::RunLoopSource id = state.next_id++;
  state.sources[id] = tap;
  ++state.sources_created;
  return id;
}

void TapRelease(EventTap tap) {
  std::lock_guard lock(sim::taps::Mutex());
  // The tap's sources stay registered and need their own release; Inject no longer finds the tap,
  // so they have no effect.
  if (sim::taps::Current().taps.erase(tap) == 0) ++sim::taps::Current().releases_of_unknown;
}

}  // namespace apple::cg

namespace apple::cf {

void MainRunLoopAddSource(RunLoopSource source) {
  std::lock_guard lock(sim::taps::Mutex());
  sim::taps::Current().on_main_run_loop.insert(source);
}

void MainRunLoopRemoveSource(RunLoopSource source) {
  std::lock_guard lock(sim::taps::Mutex());
  sim::taps::Current().on_main_run_loop.erase(source);
}

void ReleaseRunLoopSource(RunLoopSource source) {
  std::lock_guard lock(sim::taps::Mutex());
  auto& state = sim::taps::Current();
  if (state.sources.erase(source) == 0) ++state.releases_of_unknown;
  // Also takes the source off the run loop, so releasing without removing it first leaves nothing
  // behind there.
  state.on_main_run_loop.erase(source);
}

}  // namespace apple::cf
