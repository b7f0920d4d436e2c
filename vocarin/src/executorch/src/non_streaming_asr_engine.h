#pragma once

#include <memory>
#include <utility>

#include "cancel_check.h"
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

  // Counts one offline transcription as asked for from now on, before a thread runs it, so
  // that a cancel made while it waits reaches it (see cancelTranscription). Hand the ticket to
  // transcribeRequested; it must be destroyed before the engine. Null from an engine that
  // counts a transcription only from its call. Any thread.
  virtual std::unique_ptr<TranscriptionTicket> requestTranscription() { return nullptr; }

  // As transcribe, for the transcription `ticket` counts (null: counted from this call on).
  virtual Result transcribeRequested(std::unique_ptr<TranscriptionTicket> ticket,
                                     const InternalAudioData& audio,
                                     const InternalTranscribeParams& params,
                                     InternalSegmentCallback on_segment,
                                     TranscriptionProgressCallback on_progress) {
    ticket.reset();
    return transcribe(audio, params, std::move(on_segment), std::move(on_progress));
  }

  // Stops one offline transcription at its next check: the one running, or, when none runs
  // (a stream's model call holds the engine, or none has started), the oldest one asked for and
  // waiting to run, counted from requestTranscription or else from its call. Later
  // transcriptions are not affected. Returns at once.
  virtual void cancelTranscription() = 0;

  // As transcribe, for the passes of a live stream: cancelTranscription is meant for offline
  // transcriptions only and does not stop this call.
  virtual Result transcribeForStream(const InternalAudioData& audio,
                                     const InternalTranscribeParams& params,
                                     InternalSegmentCallback on_segment,
                                     TranscriptionProgressCallback on_progress) {
    return transcribe(audio, params, std::move(on_segment), std::move(on_progress));
  }
};

}  // namespace vocarin
