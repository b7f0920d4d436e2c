/*
 * Re-transcribes the retained audio at a cadence and commits the leading segments of each pass,
 * holding the last few back. The processor takes chunks under its lock and hands them to
 * NSegmentState, which keeps the audio, the held-back segments and the prompt ids. Once the
 * cadence is reached, the engine hears the whole retained buffer; update then splits the segments,
 * cuts the audio behind the committed ones and adds their tokens to the next prompt. A successful
 * pass emits its committed and speculative text together. finish emits the held-back text as
 * committed and empties the state without another pass.
 */
#include "n_segment_stream_processor.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "non_streaming_asr_engine.h"
#include "retained_audio.h"

namespace vocarin {

std::string concatSegmentText(const std::vector<InternalTranscribedSegment>& segments,
                              size_t end_index) {
  // The largest size_t stands for all segments and is clamped below; another index past the end
  // throws. With 3 segments, 4 throws while the maximum joins all 3.
  if (end_index != std::numeric_limits<size_t>::max() && end_index > segments.size()) {
    throw std::runtime_error("end_index (" + std::to_string(end_index) +
                             ") exceeds segments size (" + std::to_string(segments.size()) + ")");
  }
  const size_t end = std::min(end_index, segments.size());
  size_t total = 0;
  for (size_t i = 0; i < end; ++i) total += segments[i].text.size();
  std::string text;
  text.reserve(total);
  for (size_t i = 0; i < end; ++i) text += segments[i].text;
  return text;
}

namespace {

// Times are left out of the comparison, so a segment whose bounds moved between passes still
// matches. Lists of different lengths never match.
bool sameTexts(const std::vector<InternalTranscribedSegment>& a,
               const std::vector<InternalTranscribedSegment>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x.text == y.text; });
}

}  // namespace

NSegmentState::NSegmentState(Params params) : params_(params), buffer_(params.sample_rate_hz) {
  // update relies on this: with at least one segment held back, the first unconfirmed segment
  // exists whenever a cut is taken from its start.
  if (params.required_unconfirmed_segments <= 0) {
    throw std::runtime_error("required_unconfirmed_segments must be > 0, got " +
                             std::to_string(params.required_unconfirmed_segments));
  }
}

void NSegmentState::addAudio(const float* samples, size_t count) { buffer_.append(samples, count); }

bool NSegmentState::shouldTranscribe() const {
  return cadenceReached(buffer_, transcribed_sample_count_, params_.transcribe_cadence_ms);
}

std::pair<std::span<const float>, int64_t> NSegmentState::getAudioBuffer() const {
  return {buffer_.samples(), buffer_.startMs()};
}

std::vector<int32_t> NSegmentState::getInitPrompt() const {
  return {prompt_token_ids_.begin(), prompt_token_ids_.end()};
}

std::optional<std::string> NSegmentState::update(std::vector<InternalTranscribedSegment> segments,
                                                 const EncoderFrameGrid& grid) {
  transcribed_sample_count_ = buffer_.sampleCount();
  silent_passes_.pass(buffer_.endSample(), segments.empty());
  // Keeps the end of the audio the previous pass heard, which the settling check below needs,
  // while storing this pass's end for the next one.
  const std::optional<int64_t> heard_end = std::exchange(heard_end_, buffer_.endSample());
  if (segments.empty()) {
    // An empty pass withdraws the held-back text, so a later pass has nothing to match and cannot
    // settle on it.
    unconfirmed_segments_.clear();
    if (const std::optional<int64_t> silence = silent_passes_.silenceEnd()) {
      const int64_t start = buffer_.startSample();
      // The frames are counted from the start of the retained audio, not from the start of the
      // stream. If no whole frame comes out, nothing is cut.
      const int64_t cut = start + grid.wholeFrames(*silence - start);
      if (cut > start) trimAtSample(cut);
    }
    return std::nullopt;
  }
  // Segment times move onto the flat timeline through the exact samples of their frames.
  auto sampleOf = [&](int64_t ms) { return buffer_.startSample() + grid.sampleAt(ms); };
  // The cut is taken from these sample positions, not from the millisecond times written back into
  // the segments: at 16 kHz one millisecond spans 16 samples.
  std::vector<std::pair<int64_t, int64_t>> bounds;
  bounds.reserve(segments.size());
  for (InternalTranscribedSegment& s : segments) {
    bounds.emplace_back(sampleOf(s.start_time_ms), sampleOf(s.end_time_ms));
    s.start_time_ms = buffer_.msFromSamples(bounds.back().first);
    s.end_time_ms = buffer_.msFromSamples(bounds.back().second);
  }
  const size_t keep = static_cast<size_t>(params_.required_unconfirmed_segments);
  size_t k = 0;
  int64_t cut = 0;
  if (segments.size() > keep) {
    // With 5 segments and 2 to keep, k is 3: segments 0 to 2 are committed, 3 and 4 stay. If
    // segment 2 ends at 900 ms and segment 3 starts at 1000 ms, the cut falls at 1000 ms; had
    // segment 3 started at 850 ms, it would stay at 900 ms.
    k = segments.size() - keep;
    // A token's end time is its emission frame plus the predicted duration, which can fall
    // short of the end of the token's audio (a long word, trailing punctuation). Cutting there
    // would leave the tail of committed speech in the buffer for the next pass to commit again,
    // so the cut goes to where the first segment that stays unconfirmed starts: all audio
    // before it was spent on the committed segments or on silence.
    cut = std::max(bounds[k - 1].second, bounds[k].first);
  } else {
    // The segments the pass before left unconfirmed, and nothing after them: that pass heard
    // all there was up to its end.
    std::optional<int64_t> settled;
    if (heard_end && sameTexts(segments, unconfirmed_segments_)) {
      // Takes the latest end of all segments, so the result does not depend on the last one in the
      // list also ending last.
      int64_t last_end = bounds.front().second;
      for (const auto& [start, end] : bounds) last_end = std::max(last_end, end);
      settled = settledCut(buffer_, grid, *heard_end, last_end);
    }
    if (!settled) {
      unconfirmed_segments_ = std::move(segments);
      return std::nullopt;
    }
    // Settling commits every segment, so the move below leaves the unconfirmed list empty.
    k = segments.size();
    cut = *settled;
  }
  if (params_.max_init_prompt_tokens >= 1) {
    const size_t cap = static_cast<size_t>(params_.max_init_prompt_tokens);
    // Held-back segments stay out of the prompt because their audio is heard again. A committed
    // segment without tokens adds its text to the output but nothing to the prompt.
    for (size_t i = 0; i < k; ++i) {
      if (!segments[i].tokens) continue;
      for (const TranscribedToken& token : *segments[i].tokens) {
        if (token.is_special) continue;
        // Dropping the oldest id before adding one keeps the size within the cap: with a cap of
        // 224, 230 ids leave the last 224 in spoken order.
        if (prompt_token_ids_.size() >= cap) prompt_token_ids_.pop_front();
        prompt_token_ids_.push_back(token.token_id);
      }
    }
  }
  std::string committed = concatSegmentText(segments, k);
  unconfirmed_segments_.assign(std::make_move_iterator(segments.begin() + static_cast<long>(k)),
                               std::make_move_iterator(segments.end()));
  trimAtSample(cut);
  return committed;
}

std::optional<std::string> NSegmentState::peekUnconfirmed() const {
  if (unconfirmed_segments_.empty()) return std::nullopt;
  return concatSegmentText(unconfirmed_segments_);
}

// Cuts go through here so that the record of silent passes is told whenever the start of the audio
// moves.
uint64_t NSegmentState::trimAtSample(int64_t sample) {
  const uint64_t removed = trimRetainedAudio(buffer_, transcribed_sample_count_, sample);
  silent_passes_.cut();
  return removed;
}

void NSegmentState::reset() {
  buffer_.clear();
  transcribed_sample_count_ = 0;
  unconfirmed_segments_.clear();
  prompt_token_ids_.clear();
  silent_passes_.reset();
  // Without this, the first pass after a reset would still see an end from the previous audio.
  heard_end_.reset();
}

NSegmentStreamProcessor::NSegmentStreamProcessor(NonStreamingAsrEngine& engine,
                                                 NSegmentProcessorParams params)
    : engine_(engine),
      params_(params),
      state_({kPcmSampleRate, params.transcribe_cadence_ms, params.required_unconfirmed_segments,
              kMaxPromptTokens}) {}

Result NSegmentStreamProcessor::addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<Result> refused = refuseChunk(chunk.get())) return *refused;
  state_.addAudio(chunk->samples.data(), chunk->samples.size());
  if (state_.shouldTranscribe()) return transcribeBuffer();
  return Result(0, "");
}

Result NSegmentStreamProcessor::transcribeBuffer() {
  const auto [samples, start_ms] = state_.getAudioBuffer();
  (void)start_ms;
  // An empty buffer counts as success, with no engine call and no output.
  if (samples.empty()) return Result(0, "");
  const std::vector<int32_t> prompt = state_.getInitPrompt();
  const InternalTranscribeParams params = promptedTranscribeParams(prompt);
  std::vector<InternalTranscribedSegment> segments;
  const EncoderFrameGrid grid = EncoderFrameGrid::of(engine_);
  const auto begin = std::chrono::steady_clock::now();
  Result result = engine_.transcribeForStream(
      NonOwningPCMAudioData{samples.data(), samples.size(), kPcmSampleRate}, params,
      [&segments](InternalTranscribedSegment s) { segments.push_back(std::move(s)); }, {});
  const auto end = std::chrono::steady_clock::now();
  // Returning before update leaves the audio, the held-back segments and the prompt as they were,
  // so the same audio can be heard again in a later pass.
  if (result.code != 0) return Result(1, "Transcription failed: " + result.message);

  // update must run before the unconfirmed text and the metrics are read, as they describe the
  // state after its cut. A pass that commits nothing still emits, with empty committed text.
  std::string committed = state_.update(std::move(segments), grid).value_or("");
  std::string speculative = state_.peekUnconfirmed().value_or("");
  FlatTimelineLiveMetrics metrics;
  metrics.last_committed_timestamp_ms = state_.getLastCommittedTimestampMs();
  metrics.last_processed_timestamp_ms = state_.getLastProcessedTimestampMs();
  metrics.retained_audio_start_timestamp_ms = state_.getRetainedAudioStartTimestampMs();
  // Integer division drops the fraction: 1,999,999 ns is reported as 1 ms.
  metrics.asr_model_call_latency_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count() / 1000000;
  metrics.audio_buffer_length_ms = state_.getAudioBufferLengthMs();
  emitResult(std::move(committed), std::move(speculative), metrics);
  return Result(0, "");
}

// Both finish modes act alike, as the parameter is ignored. Waits on the lock for a running pass;
// a second call finds nothing pending and emits nothing.
Result NSegmentStreamProcessor::finish(const StreamFinishParams&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<std::string> pending = state_.peekUnconfirmed()) {
    FlatTimelineLiveMetrics metrics;
    // Everything pending is committed here, so the committed time is the end of the processed
    // audio. The times are read before the reset clears the buffer.
    metrics.last_committed_timestamp_ms = state_.getLastProcessedTimestampMs();
    metrics.last_processed_timestamp_ms = state_.getLastProcessedTimestampMs();
    metrics.retained_audio_start_timestamp_ms = state_.getRetainedAudioStartTimestampMs();
    // Reset first, so an exception from the callback still leaves the processor empty.
    state_.reset();
    emitResult(std::move(*pending), "", metrics);
    return Result(0, "");
  }
  state_.reset();
  return Result(0, "");
}

void NSegmentStreamProcessor::emitResult(std::string committed, std::string speculative,
                                         const FlatTimelineLiveMetrics& metrics) {
  emitOutputEvent(std::make_unique<ProcessorOutput>(
      InternalIncrementalStreamResult{std::move(committed), std::move(speculative), metrics}));
}

}  // namespace vocarin
