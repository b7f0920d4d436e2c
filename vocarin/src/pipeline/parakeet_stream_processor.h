#pragma once

#include <memory>
#include <utility>

#include "engine_records.h"
#include "parakeet_records.h"
#include "stream_processor.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;

// The two runtime calls the chunked-transducer processor makes. The real engine is reached
// through an adapter; tests give a double that records every step.
class ParakeetStepEngine {
 public:
  virtual ~ParakeetStepEngine() = default;
  virtual std::pair<Result, ParakeetModelMetadata> getParakeetModelMetadata() const = 0;
  virtual ParakeetStepResult parakeetTranscribeStep(const ParakeetStepInput& input) = 0;
};

// Transcribes a stream with a Parakeet transducer over a sliding window: left context already
// transcribed, one chunk of new audio that each step commits (carrying the decoder state to
// the next), and right context decoded once more as speculative text. Until the first window
// fills it can re-run the model over everything received at a fixed cadence (window prefill).
// Checks its parameters and reads the model's geometry on the first chunk; after a failure
// every chunk answers that failure until finish, which resets the processor for another stream.
class ParakeetStreamProcessor : public StreamProcessor {
 public:
  // `engine` must be an ExecuTorchEngine (or a ParakeetStepEngine); throws std::runtime_error
  // otherwise. No model call is made here.
  ParakeetStreamProcessor(NonStreamingAsrEngine& engine, ParakeetProcessorParams params);
  ~ParakeetStreamProcessor() override;

  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override;
  // Mode 0 drops what is pending; any other mode decodes it to the end in one last step.
  Result finish(const StreamFinishParams& params) override;

 private:
  class Impl;
  std::unique_ptr<ParakeetStepEngine> adapter_;  // over an ExecuTorchEngine, when one is used
  std::unique_ptr<Impl> impl_;
};

}  // namespace vocarin
