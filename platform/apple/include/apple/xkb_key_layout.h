#pragma once

#include <memory>
#include <string_view>

#include "apple/text_input_sources.h"

// Keyboard layouts compiled by xkbcommon from the system's XKB data, answering the Unicode
// key-layout translation by Mac virtual key code: Shift is the Shift level, Option the third
// level (either Alt key), dead keys set the dead-key state.
namespace apple::tis {

// The layout `layout(variant)` (for example "de", "mac"), or null when XKB cannot compile it.
std::shared_ptr<const KeyLayout> MakeXkbKeyLayout(std::string_view layout,
                                                  std::string_view variant);

}  // namespace apple::tis
