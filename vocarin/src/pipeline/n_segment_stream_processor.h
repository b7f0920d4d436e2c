#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder_frame_grid.h"
#include "engine_records.h"
#include "flat_audio_buffer.h"
#include "retained_audio.h"
#include "stream_processor.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;

// The texts of segments [0, end_index) joined without separator; SIZE_MAX means all. Throws
// std::runtime_error for an end index beyond the list.
std::string concatSegmentText(const std::vector<InternalTranscribedSegment>& segments,
                              size_t end_index = std::numeric_limits<size_t>::max());

// What the n-segment processor remembers between passes: the retained audio, the trailing
// segments of the last pass and the token ids of the committed text (the next prompt).
class NSegmentState {
 public:
  struct Params {
    int32_t sample_rate_hz = 16000;
    int32_t transcribe_cadence_ms = 0;
    int32_t required_unconfirmed_segments = 1;
    int32_t max_init_prompt_tokens = 224;
  };

  // Throws std::runtime_error when fewer than one segment would stay unconfirmed.
  explicit NSegmentState(Params params);

  void addAudio(const float* samples, size_t count);
  bool shouldTranscribe() const;
  std::pair<std::span<const float>, int64_t> getAudioBuffer() const;
  std::vector<int32_t> getInitPrompt() const;
  // Takes a pass's segments (times relative to the buffer, placed on it by `grid`); commits all
  // but the last `required_unconfirmed_segments`, cuts their audio and returns their text. The
  // second of two passes in a row without segments cuts the audio the first one heard. A pass
  // whose segments are just the unconfirmed ones of the pass before commits them all where that
  // pass heard silence after them long enough (settledCut), and cuts the audio it heard.
  std::optional<std::string> update(std::vector<InternalTranscribedSegment> segments,
                                    const EncoderFrameGrid& grid = {});
  std::optional<std::string> peekUnconfirmed() const;
  int64_t getLastCommittedTimestampMs() const { return buffer_.startMs(); }
  int64_t getLastProcessedTimestampMs() const { return buffer_.endMs(); }
  int64_t getRetainedAudioStartTimestampMs() const { return buffer_.startMs(); }
  int64_t getAudioBufferLengthMs() const { return buffer_.lengthMs(); }
  // Drops the audio before absolute flat sample `sample`; throws std::runtime_error when that
  // is impossible.
  uint64_t trimAtSample(int64_t sample);
  void reset();

 private:
  Params params_;
  FlatAudioBuffer buffer_;
  uint64_t transcribed_sample_count_ = 0;
  std::vector<InternalTranscribedSegment> unconfirmed_segments_;
  std::deque<int32_t> prompt_token_ids_;
  SilentPasses silent_passes_;
  // The end (absolute flat sample) of the audio the last pass heard.
  std::optional<int64_t> heard_end_;
};

// Re-transcribes the retained audio at a cadence and commits every segment but the last
// `required_unconfirmed_segments`, cutting their audio at once; the rest is speculative text,
// until silence after it shows it final. finish emits the unconfirmed text as committed,
// whatever the mode.
class NSegmentStreamProcessor : public StreamProcessor {
 public:
  NSegmentStreamProcessor(NonStreamingAsrEngine& engine, NSegmentProcessorParams params);

  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override;
  Result finish(const StreamFinishParams& params) override;

 private:
  Result transcribeBuffer();
  void emitResult(std::string committed, std::string speculative,
                  const FlatTimelineLiveMetrics& metrics);

  NonStreamingAsrEngine& engine_;
  NSegmentProcessorParams params_;
  NSegmentState state_;
  // Held for the whole of addAudioChunk and finish, the engine call and the output callback
  // included. Lock order: facade, this, engine.
  std::mutex mutex_;
};

}  // namespace vocarin
