#pragma once

#include <cstdint>
#include <vector>

// The simulated HID system behind apple_sim: the Caps Lock modifier lock and failures of each
// step of reaching it. Also the settable monotonic clock. Driven from one thread.
namespace apple::sim::hid {

struct Hid {
  bool service_present = true;
  int open_error = 0;
  int get_error = 0;
  int set_error = 0;
  bool caps_lock = false;
  std::vector<bool> caps_lock_sets;  // each state set, in order
  int services_taken = 0;
  int services_released = 0;
  int connections_opened = 0;
  int connections_closed = 0;
};

Hid& Current();
void Reset();

// The monotonic clock every apple_sim call reads; starts at 1 s and moves only when set.
void SetClock(std::uint64_t ns);
void AdvanceClock(std::uint64_t ns);

}  // namespace apple::sim::hid
