#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

// Text Input Sources and the Unicode key-layout translation: the keyboard layouts the user has
// selected and what each key produces under a modifier state.
namespace apple::tis {

// Key actions of the translation.
inline constexpr std::uint16_t kKeyActionDown = 0;

// Modifier state bits of the translation (the classic event-modifier bits shifted right by 8).
inline constexpr std::uint32_t kShiftState = 2;
inline constexpr std::uint32_t kOptionState = 8;

// Status codes of the translation: 0 on success.
inline constexpr int kNoError = 0;
inline constexpr int kParamError = -50;

// One keyboard layout's Unicode key-layout data.
class KeyLayout {
 public:
  virtual ~KeyLayout() = default;

  // Translates `key_code` (a virtual key code) under `modifier_state`, writing up to
  // `out.size()` UTF-16 units and their count to `*length`. A dead key leaves `*dead_key_state`
  // non-zero and writes nothing; the next translation composes with it. Returns a status code.
  virtual int Translate(std::uint16_t key_code, std::uint16_t action, std::uint32_t modifier_state,
                        std::uint32_t keyboard_type, std::uint32_t options,
                        std::uint32_t* dead_key_state, std::span<char16_t> out,
                        std::size_t* length) const = 0;
};

// An input source; `layout` is null when the source has no Unicode key-layout data.
struct InputSource {
  std::shared_ptr<const KeyLayout> layout;
};

// The keyboard layout in use, or nullopt when it cannot be obtained.
std::optional<InputSource> CopyCurrentKeyboardLayoutInputSource();

// The ASCII-capable keyboard layout the system would switch to for ASCII input.
std::optional<InputSource> CopyCurrentAsciiCapableKeyboardLayoutInputSource();

// The keyboard type of the current hardware, handed to Translate.
std::uint32_t GetKeyboardType();

}  // namespace apple::tis
