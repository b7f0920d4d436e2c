#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

// The map from characters to the keys that type them, derived from the user's keyboard
// layouts for each text send.
namespace orlix {

struct KeyEntry {
  std::uint16_t key_code = 0;
  bool needs_shift = false;
  bool needs_option = false;
  bool operator==(const KeyEntry&) const = default;
};

// UTF-16 strings of one to four units -> the key that produces them.
using KeyMap = std::unordered_map<std::u16string, KeyEntry>;

// Virtual key codes of the keys the sender presses itself.
inline constexpr std::uint16_t kKeyCodeShift = 56;
inline constexpr std::uint16_t kKeyCodeOption = 58;

// The fixed entries (Delete, Return, Tab for their control characters), then what each key of
// the current layout and of the ASCII-capable one produces with no modifier, Shift, Option and
// both, in that order; the first key found for a string keeps it. Keypad keys never enter it.
KeyMap BuildKeyMap();

// Whether `key_code` is on the numeric keypad.
bool IsKeypadKeyCode(std::uint16_t key_code);

// The flags of a character's key events: Shift and Option with their left-side device bits.
std::uint64_t KeyEventFlags(const KeyEntry& entry);

}  // namespace orlix
