// Typing text into the focused application with synthetic key events.
#include <memory>
#include <string>
#include <vector>

#include "apple/cf_string.h"
#include "apple/quartz_events.h"
#include "apple/run_loop.h"
#include "input_device_debug.h"
#include "input_device_manager_apple.h"
#include "key_map.h"

namespace orlix {
namespace {

// The run-loop turn after posting, so the events leave before the caller goes on.
constexpr double kPostSendRunLoopSeconds = 0.05;

}  // namespace

// Converts the whole text first, then builds and posts one batch of events per composed character
// sequence. A failure midway leaves earlier batches posted.
OperationResult input_device_send_text_via_keyboard_event(std::string_view text) {
  // Comes before the empty check, so empty text also fails without permission.
  if (OperationResult gate = ensure_accessibility(); !gate.ok) return gate;
  if (text.empty()) {
    debug::Line("Keyboard-event send requested with empty text; returning success.");
    return OperationResult::Success();
  }
  debug::Line("Preparing keyboard-event send; text length=", text.size());
  const std::optional<std::u16string> string = apple::cf::StringFromUtf8(text);
  if (!string) return OperationResult::Failure("Failed to encode text for keyboard event send.");

  // Built anew on each call, so no key map is kept from one send to the next.
  const KeyMap map = BuildKeyMap();
  // May be null; the events are then made without a source.
  const std::unique_ptr<apple::cg::EventSource> source =
      apple::cg::CreateEventSource(apple::cg::EventSourceState::kPrivate);

  constexpr std::uint64_t kShiftBits = 0x20000 | 0x2;
  bool all_created = true;
  std::vector<std::unique_ptr<apple::cg::KeyEvent>> events;
  for (const apple::cf::UnitRange& range : apple::cf::ComposedCharacterSequences(*string)) {
    const std::u16string units = string->substr(range.begin, range.end - range.begin);
    KeyEntry entry;  // the Unicode fallback: key code 0, no modifiers
    if (auto it = map.find(units); it != map.end()) entry = it->second;
    const std::uint64_t flags = KeyEventFlags(entry);

    // A batch is posted only when complete, so a failure cannot leave a modifier pressed without
    // its release.
    events.clear();
    auto add = [&](std::uint16_t key_code, bool down, std::uint64_t event_flags, bool with_units) {
      auto event = apple::cg::CreateKeyboardEvent(source.get(), key_code, down);
      if (!event) {
        all_created = false;
        return;
      }
      event->flags = event_flags;
      if (with_units) event->unicode = units;
      events.push_back(std::move(event));
    };
    // Modifiers go down as Shift, Option and come up in reverse, each event carrying the flags
    // that hold after it.
    if (entry.needs_shift) add(kKeyCodeShift, true, kShiftBits, false);
    if (all_created && entry.needs_option) add(kKeyCodeOption, true, flags, false);
    if (all_created) add(entry.key_code, true, flags, true);
    if (all_created) add(entry.key_code, false, flags, true);
    std::uint64_t after_option = flags;
    if (all_created && entry.needs_option) {
      // Clears the Option bits 0x80000 and 0x20: 0xA0022 becomes 0x20002, leaving Shift, which the
      // next step clears to 0.
      after_option = flags & 0x7FFDF;
      add(kKeyCodeOption, false, after_option, false);
    }
    if (all_created && entry.needs_shift) {
      add(kKeyCodeShift, false, after_option & ~kShiftBits, false);
    }
    if (!all_created) break;  // the events made are dropped unposted
    for (const auto& event : events) apple::cg::PostToSessionTap(*event);
  }
  events.clear();
  // Counts UTF-16 units of the whole text, whereas the earlier line counts bytes.
  debug::Line("Posted keyboard events for length=", string->size());
  if (!all_created)
    return OperationResult::Failure("Failed to create keyboard events for text send.");
  apple::cf::RunCurrentRunLoopInDefaultMode(kPostSendRunLoopSeconds);
  return OperationResult::Success();
}

}  // namespace orlix
