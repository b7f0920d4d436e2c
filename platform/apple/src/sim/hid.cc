/*
 * Simulates the monotonic clock and the HID system's Caps Lock state. A client matches the
 * service, opens a connection to it and passes that connection to the get and set calls. The state
 * is guarded by service_mutex, while the clock is an atomic that is read without it. References
 * and connections are counted on both ends, so a missing release or close shows as unequal totals.
 */
#include "apple/sim/hid.h"

#include <atomic>
#include <mutex>

#include "apple/hid_system.h"
#include "apple/monotonic_clock.h"
#include "sim/hid_service.h"

namespace apple::sim::hid {
namespace {

// Starts at one second and moves only when SetClock, AdvanceClock or Reset is called, so timing is
// under the caller's control.
std::atomic<std::uint64_t> clock_ns{1'000'000'000};
// Guards the HID system's state against the connections of several threads, as the service
// serialises its clients.
std::mutex service_mutex;
constexpr iokit::Connect kConnect = 0x51;

}  // namespace

// Returns the state without locking it.
Hid& Current() {
  static Hid state;
  return state;
}

void Reset() {
  std::lock_guard lock(service_mutex);
  Current() = Hid{};
  clock_ns = 1'000'000'000;
}

void SetClock(std::uint64_t ns) { clock_ns = ns; }
void AdvanceClock(std::uint64_t ns) { clock_ns += ns; }

iokit::Object MatchHidSystem() {
  std::lock_guard lock(service_mutex);
  if (!Current().service_present) return 0;
  ++Current().services_taken;
  return kHidSystemObject;
}

void ReleaseHidSystem() {
  std::lock_guard lock(service_mutex);
  ++Current().services_released;
}

}  // namespace apple::sim::hid

namespace apple {

std::uint64_t MonotonicNanoseconds() { return sim::hid::clock_ns; }

}  // namespace apple

namespace apple::iokit {

int ServiceOpen(Object service, std::uint32_t type, Connect* connect) {
  std::lock_guard lock(sim::hid::service_mutex);
  auto& hid = sim::hid::Current();
  // The arguments are checked before the configured error, so a wrong service gives -1 even when
  // open_error is set. On failure `connect` is left as it was.
  if (service != sim::hid::kHidSystemObject || type != kHidParamConnectType) return -1;
  if (hid.open_error != 0) return hid.open_error;
  ++hid.connections_opened;
  *connect = sim::hid::kConnect;
  return 0;
}

int ServiceClose(Connect connect) {
  std::lock_guard lock(sim::hid::service_mutex);
  // Each open returns the same value, so closes are only counted, not matched to a particular
  // open.
  if (connect != sim::hid::kConnect) return -1;
  ++sim::hid::Current().connections_closed;
  return 0;
}

int HidGetModifierLockState(Connect connect, int selector, bool* state) {
  std::lock_guard lock(sim::hid::service_mutex);
  auto& hid = sim::hid::Current();
  if (connect != sim::hid::kConnect || selector != kHidCapsLockState) return -1;
  if (hid.get_error != 0) return hid.get_error;
  *state = hid.caps_lock;
  return 0;
}

int HidSetModifierLockState(Connect connect, int selector, bool state) {
  std::lock_guard lock(sim::hid::service_mutex);
  auto& hid = sim::hid::Current();
  if (connect != sim::hid::kConnect || selector != kHidCapsLockState) return -1;
  // A configured failure returns before the lock changes and leaves no entry in caps_lock_sets.
  if (hid.set_error != 0) return hid.set_error;
  hid.caps_lock = state;
  hid.caps_lock_sets.push_back(state);
  return 0;
}

}  // namespace apple::iokit
