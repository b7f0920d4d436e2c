#pragma once

#include <memory>

#include "stream_processor.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;
class StreamingTranscriptionEngine;

// Builds the processor that a stream's parameters name, over the AsrEngine's model engine.
// Read-only after construction; lives as long as the AsrEngine.
class StreamProcessorFactory {
 public:
  explicit StreamProcessorFactory(NonStreamingAsrEngine& engine);
  virtual ~StreamProcessorFactory() = default;
  StreamProcessorFactory(const StreamProcessorFactory&) = delete;
  StreamProcessorFactory& operator=(const StreamProcessorFactory&) = delete;

  // Never null. Throws std::runtime_error for a kind this build or this engine cannot serve;
  // exceptions from a processor's constructor pass through. Virtual so tests can build
  // scripted processors.
  virtual std::unique_ptr<StreamProcessor> build(ProcessorParams params) const;

 private:
  NonStreamingAsrEngine& engine_;
  StreamingTranscriptionEngine* streaming_engine_;  // the same engine, or null
};

}  // namespace vocarin
