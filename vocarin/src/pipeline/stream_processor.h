#pragma once

// The stage of a stream that turns audio into text, and the records that flow into and out of
// it. A processor speaks flat time: positions on the gap-free sequence of samples it was
// given, in milliseconds at its buffer's rate. The timeline reconciler maps them to stream
// time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vocarin/engine_params.h"
#include "vocarin/result.h"

namespace vocarin {

// Audio handed to a processor; consecutive chunks are consecutive on its flat timeline.
struct OwnedProcessorAudioChunk {
  std::vector<float> samples;
  int32_t sample_rate = 0;
};

// Stream audio on its way from the worker through the voice-activity stage to the reconciler.
struct OwnedInternalStreamAudioChunk {
  std::vector<float> samples;
  int32_t sample_rate = 0;
  int64_t stream_start_sample = 0;  // samples of the stream before this one
};

// Times are absolute flat milliseconds; the last two are durations. Once a retained start is
// reported, no later output may carry a time before it, and it only moves forward.
struct FlatTimelineLiveMetrics {
  std::optional<int64_t> last_committed_timestamp_ms;
  std::optional<int64_t> last_processed_timestamp_ms;
  std::optional<int64_t> retained_audio_start_timestamp_ms;
  std::optional<int64_t> asr_model_call_latency_ms;
  std::optional<int64_t> audio_buffer_length_ms;
};

struct InternalFullStreamResult {
  std::string full_transcript;
  FlatTimelineLiveMetrics live_metrics;
};

struct InternalIncrementalStreamResult {
  std::string incremental_transcript;
  std::string speculative_transcript;
  FlatTimelineLiveMetrics live_metrics;
};

using ProcessorOutput = std::variant<InternalFullStreamResult, InternalIncrementalStreamResult>;
using ProcessorOutputCallback = std::function<void(std::unique_ptr<ProcessorOutput>)>;

// Base of the five processors. Used by one thread at a time; outputs are emitted synchronously
// from inside addAudioChunk or finish. A non-zero result or an exception fails the stream.
class StreamProcessor {
 public:
  StreamProcessor() = default;
  virtual ~StreamProcessor() = default;
  StreamProcessor(const StreamProcessor&) = delete;
  StreamProcessor& operator=(const StreamProcessor&) = delete;

  // Throws std::invalid_argument for an empty callback.
  void setOutputCallback(ProcessorOutputCallback callback);

  virtual Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) = 0;
  virtual Result finish(const StreamFinishParams& params) = 0;

 protected:
  // Hands `output` to the callback on this thread; exceptions from it pass through. Throws
  // std::runtime_error when no callback was set.
  void emitOutputEvent(std::unique_ptr<ProcessorOutput> output) const;

 private:
  ProcessorOutputCallback output_callback_;
};

}  // namespace vocarin
