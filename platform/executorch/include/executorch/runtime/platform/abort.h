#pragma once

namespace executorch::runtime {

// Ends the process after a failed runtime check. Never returns.
[[noreturn]] void runtime_abort();

}  // namespace executorch::runtime
