/*
 * Turns an xkbcommon keymap into a key layout addressed by Mac virtual key codes. MakeXkbKeyLayout
 * compiles the keymap, simulates each combination of Shift and Option, and records what every
 * listed key gives in a table of cells. XkbKeyLayout takes that table, and its Translate picks one
 * cell by key code and modifiers.
 */
#include "apple/xkb_key_layout.h"

#include <xkbcommon/xkbcommon.h>

#include <array>
#include <cstring>
#include <string>

namespace apple::tis {
namespace {

// Mac virtual key codes by XKB key position (the ANSI/ISO block, Return, Tab, Space, Delete,
// Escape and the numeric keypad); codes without a printable position are left out.
struct Position {
  std::uint16_t key_code;
  const char* xkb_name;
};
// The key codes index the cell table directly, so each must stay below kKeyCodes. A code that is
// missing here, such as 52, keeps empty cells and translates to nothing.
constexpr Position kPositions[] = {
    {0, "AC01"},  {1, "AC02"},  {2, "AC03"},  {3, "AC04"},  {4, "AC06"},  {5, "AC05"},
    {6, "AB01"},  {7, "AB02"},  {8, "AB03"},  {9, "AB04"},  {10, "LSGT"}, {11, "AB05"},
    {12, "AD01"}, {13, "AD02"}, {14, "AD03"}, {15, "AD04"}, {16, "AD06"}, {17, "AD05"},
    {18, "AE01"}, {19, "AE02"}, {20, "AE03"}, {21, "AE04"}, {22, "AE06"}, {23, "AE05"},
    {24, "AE12"}, {25, "AE09"}, {26, "AE07"}, {27, "AE11"}, {28, "AE08"}, {29, "AE10"},
    {30, "AD12"}, {31, "AD09"}, {32, "AD07"}, {33, "AD11"}, {34, "AD08"}, {35, "AD10"},
    {36, "RTRN"}, {37, "AC09"}, {38, "AC07"}, {39, "AC11"}, {40, "AC08"}, {41, "AC10"},
    {42, "BKSL"}, {43, "AB08"}, {44, "AB10"}, {45, "AB06"}, {46, "AB07"}, {47, "AB09"},
    {48, "TAB"},  {49, "SPCE"}, {50, "TLDE"}, {51, "BKSP"}, {53, "ESC"},  {65, "KPDL"},
    {67, "KPMU"}, {69, "KPAD"}, {75, "KPDV"}, {76, "KPEN"}, {78, "KPSU"}, {81, "KPEQ"},
    {82, "KP0"},  {83, "KP1"},  {84, "KP2"},  {85, "KP3"},  {86, "KP4"},  {87, "KP5"},
    {88, "KP6"},  {89, "KP7"},  {91, "KP8"},  {92, "KP9"},
};

constexpr int kKeyCodes = 128;
// The index is a bit set: bit 0 is Shift and bit 1 is Option. Translate and MakeXkbKeyLayout must
// agree on this.
constexpr int kCombinations = 4;  // none, Shift, Option, Shift and Option

// What one key gives under one combination.
struct Cell {
  // Two units leave room for a surrogate pair. A length of 0 without `dead` means that the key
  // gives no text.
  char16_t units[2] = {0, 0};
  std::uint8_t length = 0;
  bool dead = false;
};

// The whole translation table, computed once when the layout is made: the keymap is not
// consulted again, so translations are lookups and the layout is safe to share.
class XkbKeyLayout final : public KeyLayout {
 public:
  explicit XkbKeyLayout(std::array<std::array<Cell, kCombinations>, kKeyCodes> cells)
      : cells_(cells) {}

  int Translate(std::uint16_t key_code, std::uint16_t action, std::uint32_t modifier_state,
                std::uint32_t /*keyboard_type*/, std::uint32_t /*options*/,
                std::uint32_t* dead_key_state, std::span<char16_t> out,
                std::size_t* length) const override {
    if (dead_key_state == nullptr || length == nullptr) return kParamError;
    *length = 0;
    // Composition after a dead key is not modelled: callers start from state 0.
    if (action != kKeyActionDown || *dead_key_state != 0) return kParamError;
    // A code beyond the table counts as a key that gives nothing: no error, and a length of 0.
    if (key_code >= kKeyCodes) return kNoError;
    // Shift adds 1 and Option adds 2, so both together select cell 3; other modifier bits are
    // ignored.
    const int combination =
        ((modifier_state & kShiftState) ? 1 : 0) + ((modifier_state & kOptionState) ? 2 : 0);
    const Cell& cell = cells_[key_code][combination];
    // A dead key reports success with no units and a state of 1, whichever accent it is. Passing
    // that state back in gives kParamError above.
    if (cell.dead) {
      *dead_key_state = 1;
      return kNoError;
    }
    // Checked before the copy, so an output that is too small is left unwritten with the length at
    // 0.
    if (cell.length > out.size()) return kParamError;
    std::memcpy(out.data(), cell.units, cell.length * sizeof(char16_t));
    *length = cell.length;
    return kNoError;
  }

 private:
  std::array<std::array<Cell, kCombinations>, kKeyCodes> cells_;
};

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Context = std::unique_ptr<xkb_context, Deleter<xkb_context, xkb_context_unref>>;
using Keymap = std::unique_ptr<xkb_keymap, Deleter<xkb_keymap, xkb_keymap_unref>>;
using State = std::unique_ptr<xkb_state, Deleter<xkb_state, xkb_state_unref>>;

// Dead keysyms are told by name: "dead_grave" passes the prefix test, "grave" does not. A keysym
// without a name gives a result that is not positive and counts as not dead.
bool IsDead(xkb_keysym_t sym) {
  char name[64];
  return xkb_keysym_get_name(sym, name, sizeof name) > 0 && std::strncmp(name, "dead_", 5) == 0;
}

}  // namespace

std::shared_ptr<const KeyLayout> MakeXkbKeyLayout(std::string_view layout,
                                                  std::string_view variant) {
  // The flag keeps the environment's default layout variables out, so the result follows from the
  // arguments.
  Context context(xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
  if (!context) return nullptr;
  xkb_context_set_log_level(context.get(), XKB_LOG_LEVEL_CRITICAL);
  // xkbcommon takes C strings, and a string_view need not end in a null, hence the copies, which
  // must outlive the compile call.
  const std::string layout_name(layout), variant_name(variant);
  // Option is the third-level chooser on either Alt key, as on a Mac keyboard.
  const xkb_rule_names names{.rules = "evdev",
                             .model = "pc105",
                             .layout = layout_name.c_str(),
                             .variant = variant_name.c_str(),
                             .options = "lv3:alt_switch"};
  Keymap keymap(xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
  if (!keymap) return nullptr;
  const xkb_keycode_t shift = xkb_keymap_key_by_name(keymap.get(), "LFSH");
  const xkb_keycode_t option = xkb_keymap_key_by_name(keymap.get(), "LALT");
  if (shift == XKB_KEYCODE_INVALID || option == XKB_KEYCODE_INVALID) return nullptr;

  std::array<std::array<Cell, kCombinations>, kKeyCodes> cells{};
  for (int combination = 0; combination < kCombinations; ++combination) {
    // A new state for each combination, so that modifiers pressed in one pass do not carry over
    // into the next.
    State state(xkb_state_new(keymap.get()));
    if (!state) return nullptr;
    if (combination & 1) xkb_state_update_key(state.get(), shift, XKB_KEY_DOWN);
    if (combination & 2) xkb_state_update_key(state.get(), option, XKB_KEY_DOWN);
    for (const Position& position : kPositions) {
      const xkb_keycode_t key = xkb_keymap_key_by_name(keymap.get(), position.xkb_name);
      // The keymap has no such key; its cell stays empty.
      if (key == XKB_KEYCODE_INVALID) continue;
      Cell& cell = cells[position.key_code][combination];
      const xkb_keysym_t sym = xkb_state_key_get_one_sym(state.get(), key);
      if (IsDead(sym)) {
        cell.dead = true;
        continue;
      }
      char32_t c = xkb_state_key_get_utf32(state.get(), key);
      if (c == 0) continue;
      if (c < 0x10000) {
        cell.units[0] = static_cast<char16_t>(c);
        cell.length = 1;
      } else {
        // A character above U+FFFF becomes a surrogate pair. For U+1F600 the rest is 0xF600: its
        // upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
        c -= 0x10000;
        cell.units[0] = static_cast<char16_t>(0xD800 + (c >> 10));
        cell.units[1] = static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        cell.length = 2;
      }
    }
  }
  return std::make_shared<XkbKeyLayout>(cells);
}

}  // namespace apple::tis
