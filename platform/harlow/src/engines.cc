/*
 * Constructs the two engines; both ignore their bool argument.
 */
#include "harlow/engines.h"

namespace harlow {

MLXVelderEngine::MLXVelderEngine(bool, std::shared_ptr<orlix::diagnostics::Logger> logger)
    : logger_(std::move(logger)) {}

LlamaV4::LlamaV4(bool) {}

}  // namespace harlow
