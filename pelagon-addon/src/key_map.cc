/*
 * Inverts keyboard layouts: non-keypad key codes from 0 to 127 are translated under four modifier
 * states, and the text a key yields becomes the map key for that code and its modifiers.
 * BuildKeyMap seeds the control-character entries, then runs AddLayout on the current layout and
 * on the ASCII-capable one. Insertion never overwrites, so the order of seeds, layouts, modifier
 * states and key codes is the order of preference.
 */
#include "key_map.h"

#include <algorithm>
#include <array>

#include "apple/text_input_sources.h"

namespace orlix {
namespace {

constexpr std::array<std::uint16_t, 18> kKeypadKeyCodes = {65, 67, 69, 71, 75, 76, 78, 81, 82,
                                                           83, 84, 85, 86, 87, 88, 89, 91, 92};

struct Combination {
  bool shift;
  bool option;
  std::uint32_t modifier_state;
};
constexpr Combination kCombinations[] = {
    {false, false, 0},
    {true, false, apple::tis::kShiftState},
    {false, true, apple::tis::kOptionState},
    {true, true, apple::tis::kShiftState | apple::tis::kOptionState},
};

void AddLayout(const apple::tis::KeyLayout& layout, std::uint32_t keyboard_type, KeyMap& map) {
  for (const Combination& combination : kCombinations) {
    for (std::uint16_t key_code = 0; key_code < 128; ++key_code) {
      if (IsKeypadKeyCode(key_code)) continue;
      // Starts at zero for each key, so an accent left pending by one key can't combine with the
      // next.
      std::uint32_t dead_key_state = 0;
      std::array<char16_t, 4> units{};
      std::size_t length = 0;
      const int status =
          layout.Translate(key_code, apple::tis::kKeyActionDown, combination.modifier_state,
                           keyboard_type, /*options=*/0, &dead_key_state, units, &length);
      // A nonzero dead-key state means the press left an accent waiting, so a single press
      // wouldn't type the text.
      if (status != apple::tis::kNoError || dead_key_state != 0 || length == 0 ||
          length > units.size() || units[0] < 0x20 || units[0] == 0x7F) {
        continue;
      }
      map.try_emplace(std::u16string(units.data(), length),
                      KeyEntry{key_code, combination.shift, combination.option});
    }
  }
}

}  // namespace

bool IsKeypadKeyCode(std::uint16_t key_code) {
  return std::find(kKeypadKeyCodes.begin(), kKeypadKeyCodes.end(), key_code) !=
         kKeypadKeyCodes.end();
}

KeyMap BuildKeyMap() {
  KeyMap map = {
      {u"\b", {51, false, false}},   {u"\n", {36, false, false}}, {u"\r", {36, false, false}},
      {u"\r\n", {36, false, false}}, {u"\t", {48, false, false}},
  };
  const std::uint32_t keyboard_type = apple::tis::GetKeyboardType();
  for (auto copy : {apple::tis::CopyCurrentKeyboardLayoutInputSource,
                    apple::tis::CopyCurrentAsciiCapableKeyboardLayoutInputSource}) {
    const std::optional<apple::tis::InputSource> source = copy();
    // Without a source or layout data this pass adds nothing; if both passes are skipped, the five
    // seeds remain.
    if (!source || !source->layout) continue;
    AddLayout(*source->layout, keyboard_type, map);
  }
  return map;
}

std::uint64_t KeyEventFlags(const KeyEntry& entry) {
  std::uint64_t flags = 0;
  if (entry.needs_shift) flags |= 0x20000 | 0x2;
  if (entry.needs_option) flags |= 0x80000 | 0x20;
  return flags;
}

}  // namespace orlix
