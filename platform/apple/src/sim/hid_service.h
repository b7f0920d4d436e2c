#pragma once

#include "apple/iokit_registry.h"

// The HID system as an I/O Kit registry entry of the simulated machine.
namespace apple::sim::hid {

inline constexpr iokit::Object kHidSystemObject = 0x2a05;

// A new reference to the HID system service, or 0 when the simulation has none.
iokit::Object MatchHidSystem();
void ReleaseHidSystem();

}  // namespace apple::sim::hid
