/*
 * Collects chunks in one buffer and reruns the engine over all of it whenever enough new samples
 * have come in. The public methods take the mutex, and the private helpers count on it being held.
 * A successful pass updates the silence tracking, may cut the front of the buffer, records how
 * much was transcribed and then emits the transcript.
 */
#include "full_buffer_stream_processor.h"

#include <chrono>
#include <string>

#include "encoder_frame_grid.h"
#include "non_streaming_asr_engine.h"
#include "retained_audio.h"

namespace vocarin {

// The engine is kept by reference, so it must outlive the processor.
FullBufferStreamProcessor::FullBufferStreamProcessor(NonStreamingAsrEngine& engine,
                                                     FullBufferProcessorParams params)
    : engine_(engine), cadence_ms_(params.transcribe_cadence_ms) {}

Result FullBufferStreamProcessor::addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Comes before chunk is dereferenced, as it may be null; a refused chunk leaves the buffer as it
  // was.
  if (std::optional<Result> refused = refuseChunk(chunk.get())) return *refused;
  buffer_.append(chunk->samples.data(), chunk->samples.size());
  if (cadenceReached()) return transcribeBuffer();
  return Result(0, "");
}

Result FullBufferStreamProcessor::maybeTranscribeBuffer() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cadenceReached()) return transcribeBuffer();
  return Result(0, "");
}

Result FullBufferStreamProcessor::finish(const StreamFinishParams&) {
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_.clear();
  transcribed_sample_count_ = 0;
  silent_passes_.reset();
  return Result(0, "");
}

bool FullBufferStreamProcessor::cadenceReached() const {
  // Without this, a cadence of 0 would count as reached with no audio at all.
  if (buffer_.empty()) return false;
  // Unsigned on purpose: a negative cadence becomes a threshold no buffer reaches.
  const uint64_t threshold =
      static_cast<uint64_t>(static_cast<int64_t>(cadence_ms_) * kPcmSampleRate / 1000);
  // Both counts cover retained audio only, so the difference is what came in since the last
  // successful pass.
  const uint64_t fresh = static_cast<uint64_t>(static_cast<int64_t>(buffer_.sampleCount()) -
                                               transcribed_sample_count_);
  return fresh >= threshold;
}

Result FullBufferStreamProcessor::transcribeBuffer() {
  if (buffer_.empty()) return Result(0, "");
  std::string transcript;
  size_t segments = 0;
  const auto begin = std::chrono::steady_clock::now();
  const auto samples = buffer_.samples();
  Result result = engine_.transcribeForStream(
      NonOwningPCMAudioData{samples.data(), samples.size(), kPcmSampleRate},
      InternalTranscribeParams{},
      [&](InternalTranscribedSegment segment) {
        transcript += segment.text;
        ++segments;
      },
      {});
  const auto end = std::chrono::steady_clock::now();
  // Returns before any state changes: the audio stays and still counts as new, so the next cadence
  // check starts another pass over it.
  if (result.code != 0) return Result(1, "Transcription failed: " + result.message);

  uint64_t transcribed = buffer_.sampleCount();
  // Silence is judged by the number of segments, so a segment with empty text still counts as
  // something heard.
  silent_passes_.pass(buffer_.endSample(), segments == 0);
  if (const std::optional<int64_t> silence = silent_passes_.silenceEnd()) {
    // Whole encoder frames only, so that every later pass sees the stream's frames.
    const int64_t start = buffer_.startSample();
    const int64_t cut = start + EncoderFrameGrid::of(engine_).wholeFrames(*silence - start);
    // Less than one whole frame of silence leaves nothing to cut, and the silence tracking is then
    // not told of one.
    if (cut > start) {
      trimRetainedAudio(buffer_, transcribed, cut);
      silent_passes_.cut();
    }
  }
  // Stored after the cut, because it is compared with the shortened buffer, and before emitResult,
  // so the state is complete when the output callback runs.
  transcribed_sample_count_ = static_cast<int64_t>(transcribed);
  FlatTimelineLiveMetrics metrics;
  metrics.last_processed_timestamp_ms = buffer_.endMs();
  metrics.retained_audio_start_timestamp_ms = buffer_.startMs();  // after any cut
  metrics.asr_model_call_latency_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count() / 1000000;
  metrics.audio_buffer_length_ms = buffer_.lengthMs();
  // Passes that heard nothing are emitted too, with an empty transcript.
  emitResult(transcript, metrics);
  return Result(0, "");
}

void FullBufferStreamProcessor::emitResult(const std::string& text,
                                           const FlatTimelineLiveMetrics& metrics) {
  emitOutputEvent(std::make_unique<ProcessorOutput>(InternalFullStreamResult{text, metrics}));
}

}  // namespace vocarin
