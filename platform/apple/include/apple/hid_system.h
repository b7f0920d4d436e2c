#pragma once

#include <cstdint>

#include "apple/iokit_registry.h"

// The HID system's parameter connection: the Caps Lock modifier lock.
namespace apple::iokit {

// A connection to a service; 0 is none.
using Connect = std::uint32_t;

inline constexpr std::uint32_t kHidParamConnectType = 1;
inline constexpr int kHidCapsLockState = 1;  // lock selector

// Opens a connection of `type` to `service` from this task; 0 on success.
int ServiceOpen(Object service, std::uint32_t type, Connect* connect);
int ServiceClose(Connect connect);

// Reads or sets a modifier lock; 0 on success.
int HidGetModifierLockState(Connect connect, int selector, bool* state);
int HidSetModifierLockState(Connect connect, int selector, bool state);

}  // namespace apple::iokit
