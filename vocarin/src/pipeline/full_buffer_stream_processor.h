#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "flat_audio_buffer.h"
#include "retained_audio.h"
#include "stream_processor.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;

// Keeps every sample of the stream and, each time `transcribe_cadence_ms` of new audio has
// arrived, transcribes all of it with the offline engine and emits the whole transcript as a
// full result. Nothing is committed, and only audio that holds nothing is dropped: the audio
// heard by the first of two passes in a row that heard nothing (so an open microphone in a
// quiet room keeps flat memory until someone speaks). finish never transcribes the audio that
// came after the last pass. A cadence of 0 transcribes after every chunk, a negative one never.
class FullBufferStreamProcessor : public StreamProcessor {
 public:
  FullBufferStreamProcessor(NonStreamingAsrEngine& engine, FullBufferProcessorParams params);

  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override;
  // Empties the processor whatever the mode; emits nothing.
  Result finish(const StreamFinishParams& params) override;

  // The cadence test and pass of addAudioChunk on its own.
  Result maybeTranscribeBuffer();

 private:
  bool cadenceReached() const;
  Result transcribeBuffer();
  void emitResult(const std::string& text, const FlatTimelineLiveMetrics& metrics);

  NonStreamingAsrEngine& engine_;
  int32_t cadence_ms_;
  FlatAudioBuffer buffer_{16000};
  int64_t transcribed_sample_count_ = 0;
  SilentPasses silent_passes_;
  // Held for the whole of addAudioChunk and finish, the engine call and the output callback
  // included. Lock order: facade, this, engine.
  std::mutex mutex_;
};

}  // namespace vocarin
