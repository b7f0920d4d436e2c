/*
 * Turns a stream of audio chunks into text by transcribing the retained buffer again and again and
 * committing the leading units on which two passes in a row agree. Each pass runs from the
 * processor through the engine into the state, which moves times onto one continuous timeline and
 * hands units to the hypothesis buffer. The rest stays speculative until a later pass, a settled
 * silence or the end of the stream. The order update, read the trim point, emit, trim matters,
 * because the emitted metrics announce a cut that happens afterwards. The processor's mutex guards
 * all of this state.
 */
#include "local_agreement_stream_processor.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>

#include "non_streaming_asr_engine.h"
#include "retained_audio.h"

namespace vocarin {

namespace {

// Negative counts would pop from an empty queue or commit more units than exist.
LocalAgreementHypothesisBuffer::Params clamped(LocalAgreementHypothesisBuffer::Params p) {
  // Zero is a working value for both: no committed tail is kept for deduplication, and every
  // agreed unit is committed at once.
  p.dedup_max_units = std::max(p.dedup_max_units, 0);
  p.agreed_holdback_units = std::max(p.agreed_holdback_units, 0);
  return p;
}

}  // namespace

// Joins without a separator, so any spacing has to be part of the units' own text.
std::string concatTextFromUnits(const std::vector<TranscriptionUnit>& units) {
  std::string text;
  for (const TranscriptionUnit& u : units) text += u.text();
  return text;
}

// Takes ownership of the comparator. A null one is refused here because process and
// deduplicateUnits call it without checking.
LocalAgreementHypothesisBuffer::LocalAgreementHypothesisBuffer(
    Params params, std::unique_ptr<TranscriptionUnitComparatorAbc> comparator)
    : params_(clamped(params)), comparator_(std::move(comparator)) {
  if (!comparator_) {
    throw std::invalid_argument("LocalAgreementHypothesisBuffer requires a comparator");
  }
}

// Removes from the front of a new pass the units that repeat the end of the committed text. For a
// tail of "a b c" and units "b c d", n = 1 compares c with b and fails, n = 2 matches "b c", and
// only d is left. The shortest overlap wins, and without a match the units stay as they are.
void LocalAgreementHypothesisBuffer::deduplicateUnits(std::vector<TranscriptionUnit>& units) const {
  const size_t limit = std::min(
      {committed_tail_.size(), static_cast<size_t>(params_.dedup_max_units), units.size()});
  for (size_t n = 1; n <= limit; ++n) {
    bool same = true;
    for (size_t i = 0; i < n && same; ++i) {
      same = comparator_->equals(committed_tail_[committed_tail_.size() - n + i], units[i]);
    }
    if (same) {
      units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(n));
      return;
    }
  }
}

// Compares a new pass with the previous one and returns the units that become final. Start times
// must be on the same timeline as last_committed_time_ms_, or the cutoff drops the wrong units.
std::vector<TranscriptionUnit> LocalAgreementHypothesisBuffer::process(
    std::vector<TranscriptionUnit> units) {
  // This value stands for passes that end up with no units: such a pass brings nothing new only if
  // nothing was pending either. Otherwise it has withdrawn the pending units.
  heard_nothing_new_ = unconfirmed_units_.empty();
  if (units.empty()) {
    unconfirmed_units_.clear();
    return {};
  }
  // Units starting at or before the cutoff count as already committed. With a last commit at 5000
  // ms and a lookback of 100 ms, a unit at 4900 is dropped and one at 4901 stays.
  const int64_t cutoff = last_committed_time_ms_ - params_.cutoff_lookback_ms;
  std::erase_if(units, [cutoff](const TranscriptionUnit& u) {
    return u.isSpecial() || u.startTimeMs() <= cutoff;
  });
  // Equal text counts as a repeat only when it starts close to the last commit; after a longer gap
  // it is taken as really said again.
  if (!units.empty() && !committed_tail_.empty() &&
      units.front().startTimeMs() < last_committed_time_ms_ + params_.dedup_max_gap_ms) {
    deduplicateUnits(units);
  }
  if (units.empty()) {
    unconfirmed_units_.clear();
    return {};
  }
  size_t prefix = 0;
  while (prefix < unconfirmed_units_.size() && prefix < units.size() &&
         comparator_->equals(unconfirmed_units_[prefix], units[prefix])) {
    ++prefix;
  }
  // True only when both passes are identical over their whole length. Held-back units count too,
  // which lets update settle them.
  heard_nothing_new_ = prefix == unconfirmed_units_.size() && prefix == units.size();
  std::vector<TranscriptionUnit> committed;
  // The last agreed units are held back. With pending "x y z", a new pass "x y w" and a holdback
  // of 1, the prefix is 2, so x is committed and "y w" waits for the next pass.
  const size_t holdback = static_cast<size_t>(params_.agreed_holdback_units);
  if (prefix > holdback) {
    const size_t count = prefix - holdback;
    // Text and times come from the newer pass, not from the pending units they were matched with.
    committed.assign(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count));
    for (const TranscriptionUnit& u : committed) {
      // With a limit of zero the size test below would hold for an empty tail and pop from it.
      if (params_.dedup_max_units == 0) break;
      if (committed_tail_.size() >= static_cast<size_t>(params_.dedup_max_units)) {
        committed_tail_.pop_front();
      }
      committed_tail_.push_back(u);
    }
    last_committed_time_ms_ = committed.back().endTimeMs();
    units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(count));
  }
  unconfirmed_units_ = std::move(units);
  return committed;
}

// Commits everything still pending without waiting for another agreement, held-back units
// included. The tail is emptied, so process skips deduplication until something is committed
// again, and a word repeated after this point is kept.
std::vector<TranscriptionUnit> LocalAgreementHypothesisBuffer::settle() {
  std::vector<TranscriptionUnit> committed = std::move(unconfirmed_units_);
  unconfirmed_units_.clear();
  if (!committed.empty()) last_committed_time_ms_ = committed.back().endTimeMs();
  committed_tail_.clear();
  return committed;
}

void LocalAgreementHypothesisBuffer::reset() {
  unconfirmed_units_.clear();
  heard_nothing_new_ = false;
  committed_tail_.clear();
  // A time left over from the old stream would make process drop units that start before it.
  last_committed_time_ms_ = 0;
}

LocalAgreementState::LocalAgreementState(Params params)
    : params_(std::move(params)),
      buffer_(params_.sample_rate_hz),
      hypothesis_(params_.buffer_params,
                  makeTranscriptionUnitComparator(params_.comparator_params)),
      unitizer_(makeUnitizer(params_.unitization_params)) {}

void LocalAgreementState::addAudio(const float* samples, size_t count) {
  buffer_.append(samples, count);
}

bool LocalAgreementState::shouldTranscribe() const {
  return cadenceReached(buffer_, transcribed_sample_count_, params_.transcribe_cadence_ms);
}

// The span does not own the samples, so use it before the buffer changes through addAudio, a trim
// or reset.
std::pair<std::span<const float>, int64_t> LocalAgreementState::getAudioBuffer() const {
  return {buffer_.samples(), buffer_.startMs()};
}

// Builds the prompt from the newest committed tokens, walking backwards until the cap is reached.
// With a cap of 3 and units holding tokens 1 2 and 3 4, it collects 4 3 2 and reverses them to 2 3
// 4. A negative cap gives an empty prompt.
std::vector<int32_t> LocalAgreementState::getInitPrompt() const {
  std::vector<int32_t> ids;
  const size_t cap = static_cast<size_t>(std::max(params_.max_init_prompt_tokens, 0));
  const int64_t retained_start = buffer_.startMs();
  for (auto unit = committed_units_.rbegin(); unit != committed_units_.rend() && ids.size() < cap;
       ++unit) {
    // This unit's audio reaches into the retained buffer and will be transcribed again, so its
    // text must not be in the prompt as well.
    if (unit->endTimeMs() > retained_start) continue;
    const auto unit_ids = unit->tokenIds();
    for (auto id = unit_ids.rbegin(); id != unit_ids.rend() && ids.size() < cap; ++id) {
      ids.push_back(*id);
    }
  }
  std::reverse(ids.begin(), ids.end());
  return ids;
}

// Takes one pass with times relative to the buffer start and returns the newly committed text, or
// nothing. Call it before the buffer is trimmed, because the conversion adds the current start
// sample.
std::optional<std::string> LocalAgreementState::update(std::vector<TranscribedToken> tokens,
                                                       std::vector<int64_t> segment_ends,
                                                       std::vector<int64_t> segment_starts,
                                                       const EncoderFrameGrid& grid) {
  // Recorded before the early returns, so a dropped pass also counts as transcribed for the
  // cadence.
  transcribed_sample_count_ = buffer_.sampleCount();
  grid_ = grid;
  settled_cut_.reset();
  silent_passes_.pass(buffer_.endSample(), segment_ends.empty());
  // Times move onto the flat timeline through the exact samples of their frames.
  auto sampleOf = [&](int64_t ms) { return buffer_.startSample() + grid.sampleAt(ms); };
  auto msOf = [&](int64_t ms) { return buffer_.msFromSamples(sampleOf(ms)); };
  // A dropped pass leaves the hypothesis, the segment bounds and heard_end_ as the previous pass
  // set them. With a buffer end of 10000 ms and a tolerance of 200, a last segment ending at 10200
  // is accepted and one at 10201 is dropped.
  if (params_.beyond_buffer_timestamp_tolerance_ms) {
    const int64_t tolerance = *params_.beyond_buffer_timestamp_tolerance_ms;
    if (segment_ends.empty()) {
      std::cout << "[LocalAgreementState] Dropping update: no segment boundaries provided"
                << std::endl;
      return std::nullopt;
    }
    const int64_t last_end = msOf(segment_ends.back());
    if (last_end > buffer_.endMs() + tolerance) {
      std::cout << "[LocalAgreementState] Dropping update: last segment ends at " << last_end
                << "ms but buffer ends at " << buffer_.endMs() << "ms (tolerance: " << tolerance
                << "ms)" << std::endl;
      return std::nullopt;
    }
  }
  // Ends and starts are read by the same index later. Zero starts make pendingTrimSample fall back
  // to the segment ends.
  if (segment_starts.size() != segment_ends.size()) segment_starts.assign(segment_ends.size(), 0);
  segment_end_samples_.clear();
  segment_start_samples_.clear();
  for (size_t i = 0; i < segment_ends.size(); ++i) {
    segment_end_samples_.push_back(sampleOf(segment_ends[i]));
    segment_start_samples_.push_back(sampleOf(segment_starts[i]));
  }
  // Shifted before unitizing, so units from passes on either side of a trim can be compared by
  // time.
  for (TranscribedToken& token : tokens) {
    token.start_time_ms = msOf(token.start_time_ms);
    token.end_time_ms = msOf(token.end_time_ms);
  }
  std::vector<TranscriptionUnit> committed =
      hypothesis_.process(unitizer_->unitize(std::move(tokens), 0));
  // A pass that heard speech and found nothing new confirms the pass before it; where silence
  // followed that one's last segment long enough, nothing can follow its units but more audio.
  if (!segment_end_samples_.empty() && heard_end_ && hypothesis_.heardNothingNew()) {
    const int64_t last_end =
        *std::max_element(segment_end_samples_.begin(), segment_end_samples_.end());
    settled_cut_ =
        settledCut(buffer_, grid, *heard_end_, last_end, params_.trim_audio_buffer_threshold_ms);
    if (settled_cut_) {
      std::vector<TranscriptionUnit> rest = hypothesis_.settle();
      committed.insert(committed.end(), std::make_move_iterator(rest.begin()),
                       std::make_move_iterator(rest.end()));
    }
  }
  // Set only after settledCut has used the old value, which is where the audio of the previous
  // pass ended.
  heard_end_ = buffer_.endSample();
  if (committed.empty()) return std::nullopt;
  // The text has to be built before the units are moved into the history.
  std::string text = concatTextFromUnits(committed);
  committed_units_.insert(committed_units_.end(), std::make_move_iterator(committed.begin()),
                          std::make_move_iterator(committed.end()));
  return text;
}

std::optional<std::string> LocalAgreementState::peekUnconfirmed() const {
  if (hypothesis_.peekUnconfirmed().empty()) return std::nullopt;
  return concatTextFromUnits(hypothesis_.peekUnconfirmed());
}

std::optional<int64_t> LocalAgreementState::getPendingTrimTimestampMs() const {
  const std::optional<int64_t> sample = pendingTrimSample();
  if (!sample) return std::nullopt;
  return buffer_.msFromSamples(*sample);
}

// Picks the cut without changing anything, so the point reported by transcribeBuffer and the one
// used by maybeTrimBuffer are the same as long as no state changes in between. A settled cut comes
// first, then silence, then a segment boundary; the last two need a buffer longer than the
// threshold.
std::optional<int64_t> LocalAgreementState::pendingTrimSample() const {
  // The held-back units were committed for this cut, so it must happen; it asked for more
  // silence than the threshold already.
  if (settled_cut_) return settled_cut_;
  if (buffer_.lengthMs() <= params_.trim_audio_buffer_threshold_ms) return std::nullopt;
  const int64_t start = buffer_.startSample();
  // Once silence is known, it alone decides: if no cut lies past the buffer start, segment
  // boundaries are not tried.
  if (const std::optional<int64_t> silence = silent_passes_.silenceEnd()) {
    const int64_t cut = start + grid_.wholeFrames(*silence - start);
    if (cut > start) return cut;
    return std::nullopt;
  }
  if (committed_units_.empty() || segment_end_samples_.size() < 2) return std::nullopt;
  const int64_t committed_end = committed_units_.back().endTimeMs();
  // A segment's end is its last token's end, which can fall short of the end of its audio:
  // closing punctuation is timed at the end of the word before it. Cutting there would leave
  // that audio for the next pass to commit again, so the cut goes to where the next segment
  // starts (the audio before it was spent on the segment or on silence), once committed text
  // reaches that point: then the whole segment, its punctuation included, is committed.
  for (size_t i = segment_end_samples_.size() - 1; i-- > 0;) {
    const int64_t cut = std::max(segment_end_samples_[i], segment_start_samples_[i + 1]);
    if (buffer_.msFromSamples(cut) <= committed_end) {
      if (cut > start) return cut;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

void LocalAgreementState::maybeTrimBuffer() {
  if (std::optional<int64_t> sample = pendingTrimSample()) trimAtSample(*sample);
}

uint64_t LocalAgreementState::trimAtSample(int64_t sample) {
  const uint64_t removed = trimRetainedAudio(buffer_, transcribed_sample_count_, sample);
  // Ends and starts go together: the segments that end at or before the cut.
  size_t kept = 0;
  // Compacts both arrays in place. The bounds are positions on the whole stream, so those that
  // remain need no shift after the cut.
  for (size_t i = 0; i < segment_end_samples_.size(); ++i) {
    if (segment_end_samples_[i] <= sample) continue;
    segment_end_samples_[kept] = segment_end_samples_[i];
    segment_start_samples_[kept] = segment_start_samples_[i];
    ++kept;
  }
  segment_end_samples_.resize(kept);
  segment_start_samples_.resize(kept);
  silent_passes_.cut();
  // The cut is spent; left in place, pendingTrimSample would return it again.
  settled_cut_.reset();
  return removed;
}

void LocalAgreementState::reset() {
  buffer_.clear();
  transcribed_sample_count_ = 0;
  committed_units_.clear();
  segment_end_samples_.clear();
  segment_start_samples_.clear();
  grid_ = EncoderFrameGrid();
  silent_passes_.reset();
  heard_end_.reset();
  settled_cut_.reset();
  hypothesis_.reset();
}

// The state's parameters are filled by position, so this list must follow the field order of
// LocalAgreementState::Params.
LocalAgreementStreamProcessor::LocalAgreementStreamProcessor(NonStreamingAsrEngine& engine,
                                                             LocalAgreementProcessorParams params)
    : engine_(engine),
      params_(params),
      state_({kPcmSampleRate,
              params.transcribe_cadence_ms,
              params.trim_audio_buffer_threshold_ms,
              kMaxPromptTokens,
              {params.cutoff_lookback_ms, params.dedup_max_gap_ms, params.dedup_max_units,
               params.agreed_holdback_units},
              params.unitization_params,
              params.comparator_params,
              params.beyond_buffer_timestamp_tolerance_ms}) {
  if (params.timeline_params && !params.timeline_params->timeline_file_path.empty()) {
    std::cerr << "WARNING: Timeline requested but this build does not support timeline collection"
              << std::endl;
  }
}

Result LocalAgreementStreamProcessor::addAudioChunk(
    std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
  // Held through transcription and emission too, so chunks and finish are handled one at a time.
  std::lock_guard<std::mutex> lock(mutex_);
  if (std::optional<Result> refused = refuseChunk(chunk.get())) return *refused;
  state_.addAudio(chunk->samples.data(), chunk->samples.size());
  if (state_.shouldTranscribe()) return transcribeBuffer();
  return Result(0, "");
}

// Runs one pass over the whole retained buffer and expects the caller to hold mutex_. An event
// goes out after each successful pass, even when both texts are empty, so the metrics still
// advance.
Result LocalAgreementStreamProcessor::transcribeBuffer() {
  const auto [samples, start_ms] = state_.getAudioBuffer();
  (void)start_ms;
  if (samples.empty()) return Result(0, "");
  const std::vector<int32_t> prompt = state_.getInitPrompt();
  const InternalTranscribeParams params = promptedTranscribeParams(prompt);
  std::vector<TranscribedToken> tokens;
  std::vector<int64_t> segment_ends;
  std::vector<int64_t> segment_starts;
  const EncoderFrameGrid grid = EncoderFrameGrid::of(engine_);
  const auto begin = std::chrono::steady_clock::now();
  Result result = engine_.transcribeForStream(
      NonOwningPCMAudioData{samples.data(), samples.size(), kPcmSampleRate}, params,
      [&](InternalTranscribedSegment segment) {
        // A segment without tokens still adds its bounds, since update needs them for trimming and
        // for telling silence from speech.
        if (segment.tokens) {
          tokens.insert(tokens.end(), std::make_move_iterator(segment.tokens->begin()),
                        std::make_move_iterator(segment.tokens->end()));
        }
        segment_ends.push_back(segment.end_time_ms);
        segment_starts.push_back(segment.start_time_ms);
      },
      {});
  const auto end = std::chrono::steady_clock::now();
  // The state is not updated on failure, so the audio, the pending units and the transcribed count
  // stay as they were.
  if (result.code != 0) return Result(1, "Transcription failed: " + result.message);

  std::string committed =
      state_.update(std::move(tokens), std::move(segment_ends), std::move(segment_starts), grid)
          .value_or("");
  std::string speculative = state_.peekUnconfirmed().value_or("");
  const std::optional<int64_t> trim = state_.getPendingTrimTimestampMs();
  FlatTimelineLiveMetrics metrics;
  metrics.last_committed_timestamp_ms = state_.getLastCommittedTimestampMs();
  metrics.last_processed_timestamp_ms = state_.getLastProcessedTimestampMs();
  // Reports where the audio will start after the trim below, while the buffer length is still the
  // one before it.
  metrics.retained_audio_start_timestamp_ms =
      trim.value_or(state_.getRetainedAudioStartTimestampMs());
  metrics.asr_model_call_latency_ms =
      std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count() / 1000000;
  metrics.audio_buffer_length_ms = state_.getAudioBufferLengthMs();
  // The reconciler takes the reported trim point as its frontier even when the callback
  // throws, so the cut must happen then too.
  try {
    emitResult(std::move(committed), std::move(speculative), metrics);
  } catch (...) {
    state_.maybeTrimBuffer();
    throw;
  }
  state_.maybeTrimBuffer();
  return Result(0, "");
}

// Emits the pending units as committed text without another engine pass, then leaves the state
// empty for a new stream. No event is sent when nothing is pending.
Result LocalAgreementStreamProcessor::finish(const StreamFinishParams&) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<std::string> pending = state_.peekUnconfirmed();
  FlatTimelineLiveMetrics metrics;
  // The pending text becomes final here, so the committed time moves up to the processed time. All
  // metrics must be read before the reset clears them.
  metrics.last_committed_timestamp_ms = state_.getLastProcessedTimestampMs();
  metrics.last_processed_timestamp_ms = state_.getLastProcessedTimestampMs();
  metrics.retained_audio_start_timestamp_ms = state_.getRetainedAudioStartTimestampMs();
  // Reset first, so an exception from the callback still leaves the processor empty.
  state_.reset();
  if (pending) emitResult(std::move(*pending), "", metrics);
  return Result(0, "");
}

// The committed text is only what was added since the last event, while the speculative text is
// the whole pending hypothesis and replaces the earlier one.
void LocalAgreementStreamProcessor::emitResult(std::string committed, std::string speculative,
                                               const FlatTimelineLiveMetrics& metrics) {
  emitOutputEvent(std::make_unique<ProcessorOutput>(
      InternalIncrementalStreamResult{std::move(committed), std::move(speculative), metrics}));
}

}  // namespace vocarin
