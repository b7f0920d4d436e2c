#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "apple/cf_value.h"

// The I/O Kit registry: services found by class name and their properties.
namespace apple::iokit {

// A reference to a registry entry; 0 is no entry. Every non-zero reference is given back with
// ObjectRelease.
using Object = std::uint32_t;

// The first service of class `class_name` (a new reference), or 0 when there is none.
Object GetMatchingService(std::string_view class_name);

// A copy of the entry's property `key`, or nullopt when the entry has none.
std::optional<CfValue> CreateProperty(Object entry, std::string_view key);

void ObjectRelease(Object object);

}  // namespace apple::iokit
