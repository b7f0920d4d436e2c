#pragma once

// Records that cross the public boundary of libvocarin: audio given to a transcription or a
// stream, the segments and stream results given back, and the callbacks that carry them.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vocarin/engine_params.h"

namespace vocarin {

// A complete WAV file in memory.
struct EncodedAudioData {
  std::vector<uint8_t> data;
};

// Mono float samples; transcription accepts 16000 Hz only.
struct PCMAudioData {
  std::vector<float> data;
  int32_t sample_rate = 0;
};

using AudioData = std::variant<EncodedAudioData, PCMAudioData>;

struct TranscribeParams {
  std::optional<std::string> vad_model_path;  // the add-on never sets it; the engine refuses it
};

// One transcribed segment; times in milliseconds from the first given sample.
struct TranscribedSegment {
  std::string text;
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
};

// One push of live audio.
struct StreamAudioChunk {
  std::vector<float> data;
  int32_t sample_rate = 0;
};

// What a stream result knows about the stream's progress. The two timestamps are stream times
// (milliseconds since the stream's first sample); the other two are durations. Absent means
// not known.
struct StreamingLiveMetrics {
  std::optional<int64_t> last_committed_timestamp_ms;
  std::optional<int64_t> last_processed_timestamp_ms;
  std::optional<int64_t> asr_model_call_latency_ms;
  std::optional<int64_t> audio_buffer_length_ms;
};

// The whole transcript so far; replaces every earlier one.
struct FullStreamResult {
  std::string full_transcript;
  StreamingLiveMetrics live_metrics;
};

// Newly committed text (appended to what came before) and the current uncommitted guess
// (replacing the previous guess).
struct IncrementalStreamResult {
  std::string incremental_transcript;
  std::string speculative_transcript;
  StreamingLiveMetrics live_metrics;
};

// The stream's one failure; nothing follows it.
struct StreamError {
  std::string error_message;
};

using StreamResult = std::variant<FullStreamResult, IncrementalStreamResult, StreamError>;

using SegmentCallback = std::function<void(const TranscribedSegment&)>;
using TranscriptionProgressCallback = std::function<void(const TranscriptionProgress&)>;
// Runs on the stream's worker thread, or on the thread finishing the stream. It must not call
// back into the AsrEngine that runs the stream and must not wait for the thread that pushes
// audio.
using StreamResultCallback = std::function<void(const StreamResult&)>;

}  // namespace vocarin
