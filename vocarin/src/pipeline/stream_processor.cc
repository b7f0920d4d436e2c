/*
 * Holds the output callback and checks it both when it is set and at each emit, because a
 * processor is constructed without one and receives it later.
 */
#include "stream_processor.h"

#include <stdexcept>

namespace vocarin {

void StreamProcessor::setOutputCallback(ProcessorOutputCallback callback) {
  if (!callback) throw std::invalid_argument("StreamProcessor output callback cannot be null");
  output_callback_ = std::move(callback);
}

void StreamProcessor::emitOutputEvent(std::unique_ptr<ProcessorOutput> output) const {
  if (!output_callback_) throw std::runtime_error("StreamProcessor output callback not set");
  output_callback_(std::move(output));
}

}  // namespace vocarin
