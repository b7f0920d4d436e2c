/*
 * Simulates keyboard layouts, key events and run-loop turns on one shared state that has no lock.
 * TableLayout translates keys from a table the caller fills, and the tis functions hand out the
 * configured input sources. Posted events and run-loop turns are only recorded, in order, so that
 * a caller can look at them afterwards.
 */
#include "apple/sim/keyboard.h"

#include <cstring>
#include <utility>

#include "apple/quartz_events.h"
#include "apple/run_loop.h"
#include "apple/text_input_sources.h"

namespace apple::sim::keyboard {

TableLayout& TableLayout::Set(std::uint16_t key_code, std::uint32_t modifier_state,
                              Translation translation) {
  // A second Set for the same key and modifiers replaces the first. Returning the layout lets
  // calls be chained.
  table_.insert_or_assign({key_code, modifier_state}, std::move(translation));
  return *this;
}

TableLayout& TableLayout::Set(std::uint16_t key_code, std::uint32_t modifier_state,
                              std::u16string units) {
  return Set(key_code, modifier_state, Translation{.units = std::move(units)});
}

int TableLayout::Translate(std::uint16_t key_code, std::uint16_t /*action*/,
                           std::uint32_t modifier_state, std::uint32_t /*keyboard_type*/,
                           std::uint32_t /*options*/, std::uint32_t* dead_key_state,
                           std::span<char16_t> out, std::size_t* length) const {
  *length = 0;
  // The modifier state must match exactly: an entry for modifiers 0 does not answer for 2.
  auto it = table_.find({key_code, modifier_state});
  // A key without an entry succeeds with length 0 and leaves the dead-key state as it was.
  if (it == table_.end()) return apple::tis::kNoError;
  const Translation& translation = it->second;
  if (translation.status != apple::tis::kNoError) return translation.status;
  // Checked before the copy, which would otherwise write past `out`. The text is refused, not cut:
  // 3 units for 2 places fail with length 0.
  if (translation.units.size() > out.size()) return apple::tis::kParamError;
  *dead_key_state = translation.dead_key_state;
  // memcpy counts bytes, so 2 units copy 4.
  std::memcpy(out.data(), translation.units.data(), translation.units.size() * sizeof(char16_t));
  *length = translation.units.size();
  return apple::tis::kNoError;
}

Keyboard& Current() {
  static Keyboard keyboard;
  return keyboard;
}

void Reset() { Current() = Keyboard{}; }

}  // namespace apple::sim::keyboard

namespace apple::tis {

std::optional<InputSource> CopyCurrentKeyboardLayoutInputSource() {
  return sim::keyboard::Current().current;
}

std::optional<InputSource> CopyCurrentAsciiCapableKeyboardLayoutInputSource() {
  return sim::keyboard::Current().ascii_capable;
}

std::uint32_t GetKeyboardType() { return sim::keyboard::Current().keyboard_type; }

}  // namespace apple::tis

namespace apple::cg {

std::unique_ptr<EventSource> CreateEventSource(EventSourceState state) {
  if (sim::keyboard::Current().event_source_fails) return nullptr;
  return std::make_unique<EventSource>(EventSource{state});
}

std::unique_ptr<KeyEvent> CreateKeyboardEvent(const EventSource* source, std::uint16_t key_code,
                                              bool key_down) {
  auto& keyboard = sim::keyboard::Current();
  // Adds before comparing, so a value of 3 fails the third creation only. The failed attempt
  // counts as well.
  if (++keyboard.events_created == keyboard.fail_event_creation_at) return nullptr;
  // Records only whether a source was given, so the event doesn't depend on how long the source
  // lives.
  return std::make_unique<KeyEvent>(KeyEvent{key_code, key_down, 0, {}, source != nullptr});
}

void PostToSessionTap(const KeyEvent& event) { sim::keyboard::Current().posted.push_back(event); }

}  // namespace apple::cg

namespace apple::cf {

void RunCurrentRunLoopInDefaultMode(double seconds) {
  // Returns at once: the time is noted but not spent, and no sources run.
  sim::keyboard::Current().run_loop_turns.push_back(seconds);
}

}  // namespace apple::cf
