#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "flat_to_stream_map.h"
#include "stream_processor.h"
#include "vocarin/asr_records.h"

namespace vocarin {

// A processor result after its flat times have been mapped to stream time.
using ReconciledOutput = std::variant<FullStreamResult, IncrementalStreamResult>;

using ProcessorAudioCallback = std::function<void(std::unique_ptr<OwnedProcessorAudioChunk>)>;
using OutputCallback = std::function<void(std::unique_ptr<ReconciledOutput>)>;
using ReconcilerCallback = std::variant<ProcessorAudioCallback, OutputCallback>;

inline constexpr const char* kFlatTimelineAudioEvent = "flat_timeline_audio";
inline constexpr const char* kReconciledOutputEvent = "reconciled_timeline_stream_processor_output";

// Sits on both sides of a processor: records where each chunk of stream audio lands on the
// processor's flat timeline, passes the audio on without position, then checks and maps the
// times of the processor's outputs back to stream time and forgets the part of the map the
// processor promised never to refer to again. Used by one thread; every check throws a
// standard exception before any state changes.
class TimelineReconciler {
 public:
  // Registers the callback under kFlatTimelineAudioEvent or kReconciledOutputEvent. Throws
  // std::invalid_argument for another name, the other kind of callback or an empty one.
  void setOutputEvent(const std::string& event_id, ReconcilerCallback callback);

  // Maps and forwards one chunk; the processor runs inside this call.
  void addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk);
  // Validates, maps and forwards one output; the user's callback runs inside this call.
  void addProcessorOutput(std::unique_ptr<ProcessorOutput> output);
  // Forgets the timeline; the callbacks stay.
  void finish(const StreamFinishParams& params);
  void resetState();

  int64_t streamTimeMsFromAbsoluteFlatTimeMs(int64_t flat_ms) const;
  StreamingLiveMetrics reconcileLiveMetrics(const FlatTimelineLiveMetrics& metrics) const;

  // For tests: the map, absent before the first chunk and after finish.
  const std::optional<FlatToStreamMap>& map() const { return map_; }

 private:
  void ensureOutputRegistered() const;
  void ensureProcessorAudioOutputRegistered() const;
  void validateOutputFlatTimestamps(const FlatTimelineLiveMetrics& metrics) const;
  ReconciledOutput reconcileOutput(ProcessorOutput&& output) const;
  void emitOutput(std::unique_ptr<ReconciledOutput> output) const;
  void emitProcessorAudio(std::unique_ptr<OwnedProcessorAudioChunk> chunk) const;
  void consumeRetainedAudioStartTimestampMs(std::optional<int64_t> retained);
  const FlatToStreamMap& requireMap() const;

  int32_t sample_rate_ = 0;
  std::optional<FlatToStreamMap> map_;
  std::optional<int64_t> next_stream_sample_;
  std::optional<int64_t> retained_frontier_ms_;
  ProcessorAudioCallback processor_audio_callback_;
  OutputCallback output_callback_;
};

}  // namespace vocarin
