#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Quartz Event Services: keyboard events, their flags and Unicode strings, and posting at the
// session event tap.
namespace apple::cg {

// Event flags.
inline constexpr std::uint64_t kFlagAlphaShift = 0x10000;
inline constexpr std::uint64_t kFlagShift = 0x20000;
inline constexpr std::uint64_t kFlagControl = 0x40000;
inline constexpr std::uint64_t kFlagAlternate = 0x80000;
inline constexpr std::uint64_t kFlagCommand = 0x100000;

enum class EventSourceState { kPrivate, kCombinedSession, kHidSystem };

// An event source; events made from one carry its state.
struct EventSource {
  EventSourceState state = EventSourceState::kPrivate;
};

// A keyboard event as plain data.
struct KeyEvent {
  std::uint16_t key_code = 0;
  bool key_down = false;
  std::uint64_t flags = 0;
  std::u16string unicode;  // the characters the event carries; empty for none
  bool has_source = false;
};

// A new event source, or null when it cannot be made.
std::unique_ptr<EventSource> CreateEventSource(EventSourceState state);

// A key-down or key-up event of `key_code`, or null when it cannot be made. `source` may be
// null.
std::unique_ptr<KeyEvent> CreateKeyboardEvent(const EventSource* source, std::uint16_t key_code,
                                              bool key_down);

// Posts `event` at the session event tap.
void PostToSessionTap(const KeyEvent& event);

}  // namespace apple::cg
