#pragma once

// The public entry point of the speech-recognition library: model loading, offline
// transcription and one live stream at a time.
//
// Threads: load, cancelTranscription, streamInit and streamAddAudioChunk come from the host's
// JavaScript thread, transcribe and streamFinish from its worker pool. The stream members
// serialise on one mutex held for their whole call (a push made while a finish runs waits for
// it); load, transcribe and cancelTranscription take no facade lock, the engine serialises
// model use itself. Lock order: facade mutex, then a processor's mutex, then the engine's;
// see src/pipeline/README.md.

#include <memory>
#include <mutex>

#include "vocarin/asr_records.h"
#include "vocarin/engine_params.h"
#include "vocarin/result.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;
class StreamProcessorFactory;
class StreamingAsrEngine;
class TranscriptionTicket;

// One offline transcription counted as asked for before a thread runs it (see
// AsrEngine::requestTranscription). Empty by default. Move-only; must be destroyed, or handed
// to transcribe, before its AsrEngine is destroyed.
class TranscriptionRequest {
 public:
  TranscriptionRequest();
  ~TranscriptionRequest();
  TranscriptionRequest(TranscriptionRequest&& other) noexcept;
  TranscriptionRequest& operator=(TranscriptionRequest&& other) noexcept;

 private:
  friend class AsrEngine;
  explicit TranscriptionRequest(std::unique_ptr<TranscriptionTicket> ticket);
  std::unique_ptr<TranscriptionTicket> ticket_;
};

class AsrEngine {
 public:
  // Owns a new ExecuTorchEngine with no model loaded.
  AsrEngine();
  // Owns `engine` (may be null: every member then answers "Engine not initialized").
  explicit AsrEngine(std::unique_ptr<NonStreamingAsrEngine> engine);
  // Ends an open stream without finishing it (queued audio is still processed, nothing is
  // flushed). No other member may run concurrently.
  ~AsrEngine();
  AsrEngine(const AsrEngine&) = delete;
  AsrEngine& operator=(const AsrEngine&) = delete;

  Result load(const LoadParams& params);

  // Transcribes all of `audio` on the calling thread; `on_segment` runs for each segment, in
  // order, before the call returns. cancelTranscription makes it stop early with code 0.
  Result transcribe(AudioData audio, TranscribeParams params, SegmentCallback on_segment,
                    TranscriptionProgressCallback on_progress);

  // Counts one transcribe as asked for from now on, before a thread runs it: a cancel made
  // while it waits stops it as soon as it runs. Hand the request to that transcribe. Empty
  // without an engine. Callable from any thread.
  TranscriptionRequest requestTranscription();
  // As above, for the transcription `request` counts (empty: counted from this call on).
  Result transcribe(TranscriptionRequest request, AudioData audio, TranscribeParams params,
                    SegmentCallback on_segment, TranscriptionProgressCallback on_progress);

  // Asks one transcribe to stop: the running one, or, when none runs, the oldest one asked for
  // (by requestTranscription, or else by calling transcribe) and waiting to run. Never affects
  // a live stream or a later transcribe. Callable from any thread.
  void cancelTranscription();

  // Opens the live stream; `callback` receives its results on the stream's threads.
  Result streamInit(StreamInitParams params, StreamResultCallback callback);
  // Queues the samples for the stream's worker and returns at once.
  Result streamAddAudioChunk(StreamAudioChunk chunk);
  // Processes everything queued, finishes the processors, delivers the last results and
  // closes the stream, whatever the outcome.
  Result streamFinish(const StreamFinishParams& params);

 private:
  std::unique_ptr<NonStreamingAsrEngine> engine_;
  std::unique_ptr<StreamProcessorFactory> processor_factory_;
  std::unique_ptr<StreamingAsrEngine> stream_;  // guarded by mutex_
  std::mutex mutex_;
};

}  // namespace vocarin
