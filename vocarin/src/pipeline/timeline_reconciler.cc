/*
 * Keeps a map between the gapless sample count a processor sees and the positions of the same
 * audio in the stream. Audio goes in through addAudioChunk, which extends the map and hands the
 * samples on; results come back through addProcessorOutput, which checks their times, maps them,
 * emits them and then trims the map. Both callbacks must be registered before the calls that use
 * them. The sample rate, the map, the next allowed stream position and the retained frontier
 * describe one timeline and are reset together.
 */
#include "timeline_reconciler.h"

#include <stdexcept>

namespace vocarin {

namespace {

constexpr const char* kNoMap = "TimelineReconciler mapping store is not initialized";

// Maps only the two timestamps, since latency and buffer length are durations that do not depend
// on the position in the stream. A null map is accepted as long as neither timestamp is set, so
// bare metrics can pass before the first chunk.
StreamingLiveMetrics toPublic(const FlatTimelineLiveMetrics& m, const FlatToStreamMap* map) {
  StreamingLiveMetrics out;
  if (m.last_committed_timestamp_ms || m.last_processed_timestamp_ms) {
    if (map == nullptr) throw std::runtime_error(kNoMap);
    if (m.last_committed_timestamp_ms) {
      out.last_committed_timestamp_ms = map->flatToStreamMs(*m.last_committed_timestamp_ms);
    }
    if (m.last_processed_timestamp_ms) {
      out.last_processed_timestamp_ms = map->flatToStreamMs(*m.last_processed_timestamp_ms);
    }
  }
  out.asr_model_call_latency_ms = m.asr_model_call_latency_ms;
  out.audio_buffer_length_ms = m.audio_buffer_length_ms;
  return out;
}

}  // namespace

// Checks the kind of callback and that it is not empty before the move, so a refused call leaves
// an earlier registration in place. A valid call replaces it.
void TimelineReconciler::setOutputEvent(const std::string& event_id, ReconcilerCallback callback) {
  if (event_id == kReconciledOutputEvent) {
    // get_if gives null when the variant holds the other kind, which lets the mismatch be reported
    // with the event's name.
    auto* cb = std::get_if<OutputCallback>(&callback);
    if (cb == nullptr) {
      throw std::invalid_argument(
          "TimelineReconciler reconciled_timeline_stream_processor_output requires an "
          "OutputCallback");
    }
    if (!*cb) {
      throw std::invalid_argument(
          "TimelineReconciler reconciled_timeline_stream_processor_output callback cannot be "
          "null");
    }
    output_callback_ = std::move(*cb);
  } else if (event_id == kFlatTimelineAudioEvent) {
    auto* cb = std::get_if<ProcessorAudioCallback>(&callback);
    if (cb == nullptr) {
      throw std::invalid_argument(
          "TimelineReconciler flat_timeline_audio requires a ProcessorAudioCallback");
    }
    if (!*cb) {
      throw std::invalid_argument("TimelineReconciler flat_timeline_audio callback cannot be null");
    }
    processor_audio_callback_ = std::move(*cb);
  } else {
    throw std::invalid_argument("TimelineReconciler received an unknown output event ID: " +
                                event_id);
  }
}

void TimelineReconciler::addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk) {
  if (!chunk) throw std::invalid_argument("TimelineReconciler received a null audio chunk");
  if (chunk->samples.empty()) {
    throw std::invalid_argument("TimelineReconciler received an empty audio chunk");
  }
  if (chunk->sample_rate <= 0) {
    throw std::invalid_argument("TimelineReconciler requires a positive sample rate");
  }
  if (chunk->stream_start_sample < 0) {
    throw std::invalid_argument("TimelineReconciler requires stream_start_sample >= 0");
  }
  // Comes before the rate and the map are set, so a missing callback does not start a timeline.
  ensureProcessorAudioOutputRegistered();
  // A rate of zero marks that no timeline has begun. The first chunk fixes the rate, and later
  // ones must match it because one map converts between samples and milliseconds for the whole
  // timeline.
  if (sample_rate_ == 0) {
    sample_rate_ = chunk->sample_rate;
    map_.emplace(sample_rate_);
  } else {
    if (chunk->sample_rate != sample_rate_) {
      throw std::runtime_error("TimelineReconciler requires a consistent sample rate");
    }
    if (!map_) throw std::runtime_error(kNoMap);
  }
  // Gaps are allowed, overlaps are not: after a chunk covering 0 to 160, a start of 160 or 480
  // passes and 159 throws. On the first chunk there is no previous end, so this cannot throw after
  // the rate has just been set.
  if (next_stream_sample_ && chunk->stream_start_sample < *next_stream_sample_) {
    throw std::runtime_error(
        "TimelineReconciler requires monotonic non-overlapping upstream stream chunks");
  }
  // Read before the samples are moved out below.
  const size_t count = chunk->samples.size();
  // The map must hold this chunk before it is emitted, because the processor may answer from
  // inside the callback with times that lie in it.
  map_->append(count, chunk->stream_start_sample);
  next_stream_sample_ = chunk->stream_start_sample + static_cast<int64_t>(count);

  auto out = std::make_unique<OwnedProcessorAudioChunk>();
  out->samples = std::move(chunk->samples);
  out->sample_rate = chunk->sample_rate;
  emitProcessorAudio(std::move(out));
}

// The order matters: times are validated against the old frontier, mapped while the map still
// covers them, and only after the emission is the map trimmed.
void TimelineReconciler::addProcessorOutput(std::unique_ptr<ProcessorOutput> output) {
  if (!output) throw std::invalid_argument("TimelineReconciler received a null processor output");
  ensureOutputRegistered();
  const FlatTimelineLiveMetrics& metrics = std::visit(
      [](const auto& o) -> const FlatTimelineLiveMetrics& { return o.live_metrics; }, *output);
  validateOutputFlatTimestamps(metrics);
  // Copied out because the output is moved from on the next line, while the trim needs the value
  // after the callback has returned or thrown.
  const std::optional<int64_t> retained = metrics.retained_audio_start_timestamp_ms;
  auto reconciled = std::make_unique<ReconciledOutput>(reconcileOutput(std::move(*output)));
  try {
    emitOutput(std::move(reconciled));
  } catch (...) {
    // The processor already believes the trim happened; keep the map in step with it.
    consumeRetainedAudioStartTimestampMs(retained);
    throw;
  }
  consumeRetainedAudioStartTimestampMs(retained);
}

void TimelineReconciler::finish(const StreamFinishParams&) { resetState(); }

// Leaving one of these behind would spoil the next timeline: an old frontier would refuse flat
// times that start again near zero, and an old stream position would refuse a stream that starts
// earlier.
void TimelineReconciler::resetState() {
  sample_rate_ = 0;
  map_.reset();
  next_stream_sample_.reset();
  retained_frontier_ms_.reset();
}

int64_t TimelineReconciler::streamTimeMsFromAbsoluteFlatTimeMs(int64_t flat_ms) const {
  return requireMap().flatToStreamMs(flat_ms);
}

// Passes a null pointer instead of calling requireMap, so that a missing map is an error only if
// there is a timestamp to map.
StreamingLiveMetrics TimelineReconciler::reconcileLiveMetrics(
    const FlatTimelineLiveMetrics& metrics) const {
  return toPublic(metrics, map_ ? &*map_ : nullptr);
}

void TimelineReconciler::ensureOutputRegistered() const {
  if (!output_callback_) {
    throw std::runtime_error(
        "TimelineReconciler reconciled_timeline_stream_processor_output callback not registered");
  }
}

void TimelineReconciler::ensureProcessorAudioOutputRegistered() const {
  if (!processor_audio_callback_) {
    throw std::runtime_error("TimelineReconciler flat_timeline_audio callback not registered");
  }
}

// Until the first trim there is no frontier and everything passes. Afterwards a time equal to the
// frontier is still accepted: with a frontier of 1250, 1250 passes and 1249 throws. Absent fields
// are skipped.
void TimelineReconciler::validateOutputFlatTimestamps(const FlatTimelineLiveMetrics& m) const {
  if (!retained_frontier_ms_) return;
  const std::pair<const char*, const std::optional<int64_t>*> fields[] = {
      {"last_committed_timestamp_ms", &m.last_committed_timestamp_ms},
      {"last_processed_timestamp_ms", &m.last_processed_timestamp_ms},
      {"retained_audio_start_timestamp_ms", &m.retained_audio_start_timestamp_ms}};
  for (const auto& [name, value] : fields) {
    if (value->has_value() && **value < *retained_frontier_ms_) {
      throw std::runtime_error(std::string("TimelineReconciler received ") + name +
                               " earlier than the retained frontier");
    }
  }
}

// Moves the transcripts and copies the metrics through the map. The alternative held by the input
// decides which kind of result comes out.
ReconciledOutput TimelineReconciler::reconcileOutput(ProcessorOutput&& output) const {
  if (auto* full = std::get_if<InternalFullStreamResult>(&output)) {
    return FullStreamResult{std::move(full->full_transcript),
                            reconcileLiveMetrics(full->live_metrics)};
  }
  auto& inc = std::get<InternalIncrementalStreamResult>(output);
  return IncrementalStreamResult{std::move(inc.incremental_transcript),
                                 std::move(inc.speculative_transcript),
                                 reconcileLiveMetrics(inc.live_metrics)};
}

void TimelineReconciler::emitOutput(std::unique_ptr<ReconciledOutput> output) const {
  // An empty std::function would throw std::bad_function_call; this check names the missing event
  // instead.
  ensureOutputRegistered();
  output_callback_(std::move(output));
}

void TimelineReconciler::emitProcessorAudio(std::unique_ptr<OwnedProcessorAudioChunk> chunk) const {
  ensureProcessorAudioOutputRegistered();
  processor_audio_callback_(std::move(chunk));
}

// Without a value the map and the frontier stay as they are. The same frontier may be repeated,
// but it cannot go back, since the part of the map before it has been dropped.
void TimelineReconciler::consumeRetainedAudioStartTimestampMs(std::optional<int64_t> retained) {
  if (!retained) return;
  if (retained_frontier_ms_ && *retained < *retained_frontier_ms_) {
    throw std::runtime_error("TimelineReconciler requires a monotonic retained audio frontier");
  }
  if (!map_) throw std::runtime_error(kNoMap);
  map_->trimToFlatTimeMs(*retained);
  // Set after the trim, so the frontier does not advance if the map is missing or the trim throws.
  retained_frontier_ms_ = *retained;
}

const FlatToStreamMap& TimelineReconciler::requireMap() const {
  if (!map_) throw std::runtime_error(kNoMap);
  return *map_;
}

}  // namespace vocarin
