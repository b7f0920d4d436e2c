#pragma once

#include <cstdint>

namespace apple {

// Nanoseconds on a clock that never goes back.
std::uint64_t MonotonicNanoseconds();

}  // namespace apple
