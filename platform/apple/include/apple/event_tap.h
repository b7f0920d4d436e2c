#pragma once

#include <cstdint>

#include "apple/run_loop.h"

// Quartz event taps: callbacks that see (and may swallow) keyboard events of the whole session,
// run from a run-loop source on the main run loop.
namespace apple::cg {

enum class EventType : std::uint32_t {
  kKeyDown = 10,
  kKeyUp = 11,
  kFlagsChanged = 12,
  kTapDisabledByTimeout = 0xFFFFFFFE,
  kTapDisabledByUserInput = 0xFFFFFFFF,
};

inline constexpr std::uint64_t EventMaskBit(EventType type) {
  return std::uint64_t{1} << static_cast<std::uint32_t>(type);
}

// A keyboard event as a tap sees it: its fields as plain data.
struct TapEvent {
  std::uint16_t key_code = 0;
  std::uint64_t flags = 0;
  std::int64_t autorepeat = 0;        // keyboard auto-repeat field
  std::int64_t source_pid = 0;        // source Unix process id field (0: the keyboard)
  std::int64_t source_user_data = 0;  // source user data field
};

// The tap's callback: true passes the event on, false swallows it. `event` is null for the
// tap-disabled notifications.
using TapCallback = bool (*)(EventType type, const TapEvent* event, void* user_info);

enum class TapOptions { kDefault, kListenOnly };  // kDefault: an active tap that may swallow

// A tap at the session level, inserted at the head, for the event types in `mask`; 0 when it
// cannot be created (no permission to observe input, say). Taps start enabled.
using EventTap = std::uint64_t;
EventTap TapCreateAtSessionHead(TapOptions options, std::uint64_t mask, TapCallback callback,
                                void* user_info);

void TapEnable(EventTap tap, bool enable);
bool TapIsEnabled(EventTap tap);

// A run-loop source that delivers the tap's events; 0 when it cannot be made.
cf::RunLoopSource CreateTapRunLoopSource(EventTap tap);

// Invalidates and gives back the tap.
void TapRelease(EventTap tap);

}  // namespace apple::cg
