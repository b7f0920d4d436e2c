#pragma once

#include "engine_records.h"

namespace vocarin {

// Offline transcription and model lifetime. Owned by the pipeline through this interface.
class NonStreamingAsrEngine {
 public:
  virtual ~NonStreamingAsrEngine() = default;

  // Loads the model directory `params.model_path`, replacing any model loaded before.
  virtual Result load(const LoadParams& params) = 0;

  // Transcribes all of `audio` on the calling thread; segments reach `on_segment` in time
  // order before the call returns. Code 0 also when the call ended by cancellation.
  virtual Result transcribe(const InternalAudioData& audio, const InternalTranscribeParams& params,
                            InternalSegmentCallback on_segment,
                            TranscriptionProgressCallback on_progress) = 0;

  // Asks a running transcription to stop at its next check; returns at once, takes no lock.
  virtual void cancelTranscription() = 0;
};

}  // namespace vocarin
