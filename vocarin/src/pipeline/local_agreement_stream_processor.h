#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encoder_frame_grid.h"
#include "flat_audio_buffer.h"
#include "retained_audio.h"
#include "stream_processor.h"
#include "transcription_unit.h"
#include "vocarin/stream_params.h"

namespace vocarin {

class NonStreamingAsrEngine;

// The units' texts joined without separator.
std::string concatTextFromUnits(const std::vector<TranscriptionUnit>& units);

// The agreement rule: commits the units on which two consecutive transcriptions agree, less a
// holdback at the end, after dropping units behind the committed text and repeats of it.
class LocalAgreementHypothesisBuffer {
 public:
  struct Params {
    int32_t cutoff_lookback_ms = 0;
    int32_t dedup_max_gap_ms = 0;
    int32_t dedup_max_units = 0;        // negative counts as 0
    int32_t agreed_holdback_units = 0;  // negative counts as 0
  };

  // Throws std::invalid_argument without a comparator.
  LocalAgreementHypothesisBuffer(Params params,
                                 std::unique_ptr<TranscriptionUnitComparatorAbc> comparator);

  // Returns copies of the units this transcription commits, in order.
  std::vector<TranscriptionUnit> process(std::vector<TranscriptionUnit> units);
  // Drops a leading run of `units` that repeats the end of the committed tail.
  void deduplicateUnits(std::vector<TranscriptionUnit>& units) const;
  const std::vector<TranscriptionUnit>& peekUnconfirmed() const { return unconfirmed_units_; }
  int64_t getLastCommittedTime() const { return last_committed_time_ms_; }
  // Whether the last transcription, after dropping, held just the units left unconfirmed
  // before it: nothing changed and nothing followed them.
  bool heardNothingNew() const { return heard_nothing_new_; }
  // Commits every unconfirmed unit, the held-back ones included, and forgets the committed
  // tail: for when the audio of everything committed is cut, so that no later unit can be a
  // repeat of it. Returns the units committed.
  std::vector<TranscriptionUnit> settle();
  void reset();

 private:
  Params params_;
  std::vector<TranscriptionUnit> unconfirmed_units_;
  bool heard_nothing_new_ = false;
  std::deque<TranscriptionUnit> committed_tail_;
  int64_t last_committed_time_ms_ = 0;
  std::unique_ptr<TranscriptionUnitComparatorAbc> comparator_;
};

// Retained audio, committed units, segment ends, cutting and the prompt of a local-agreement
// stream.
class LocalAgreementState {
 public:
  struct Params {
    int32_t sample_rate_hz = 16000;
    int32_t transcribe_cadence_ms = 0;
    int32_t trim_audio_buffer_threshold_ms = 0;
    int32_t max_init_prompt_tokens = 224;
    LocalAgreementHypothesisBuffer::Params buffer_params;
    UnitizationParams unitization_params;
    ComparatorParams comparator_params;
    std::optional<int32_t> beyond_buffer_timestamp_tolerance_ms;
  };

  explicit LocalAgreementState(Params params);

  void addAudio(const float* samples, size_t count);
  bool shouldTranscribe() const;
  std::pair<std::span<const float>, int64_t> getAudioBuffer() const;
  std::vector<int32_t> getInitPrompt() const;
  // Tokens and segment times are relative to the buffer; `segment_start_times_ms` holds one
  // start per segment end, or nothing (then each segment counts as starting where the one
  // before it ends). `grid` places the times on the transcribed audio. Returns the newly
  // committed text.
  std::optional<std::string> update(std::vector<TranscribedToken> tokens,
                                    std::vector<int64_t> segment_end_times_ms,
                                    std::vector<int64_t> segment_start_times_ms = {},
                                    const EncoderFrameGrid& grid = {});
  std::optional<std::string> peekUnconfirmed() const;
  // The end of the last committed unit, but never before the retained audio: a cut through
  // silence may pass it.
  int64_t getLastCommittedTimestampMs() const {
    return std::max(hypothesis_.getLastCommittedTime(), buffer_.startMs());
  }
  int64_t getLastProcessedTimestampMs() const { return buffer_.endMs(); }
  int64_t getRetainedAudioStartTimestampMs() const { return buffer_.startMs(); }
  int64_t getAudioBufferLengthMs() const { return buffer_.lengthMs(); }
  std::optional<int64_t> getPendingTrimTimestampMs() const;
  void maybeTrimBuffer();
  // Cuts the audio before absolute flat sample `sample`; throws std::runtime_error when the
  // cut is impossible.
  uint64_t trimAtSample(int64_t sample);
  void reset();

 private:
  // Where the pending cut lies (absolute flat sample), by the rule of getPendingTrimTimestampMs.
  std::optional<int64_t> pendingTrimSample() const;

  Params params_;
  FlatAudioBuffer buffer_;
  uint64_t transcribed_sample_count_ = 0;
  LocalAgreementHypothesisBuffer hypothesis_;
  std::unique_ptr<TranscriptionUnitizerAbc> unitizer_;
  std::vector<TranscriptionUnit> committed_units_;
  // The ends and starts of the last accepted transcription's segments, index for index, as
  // absolute flat samples on the encoder-frame grid.
  std::vector<int64_t> segment_end_samples_;
  std::vector<int64_t> segment_start_samples_;
  // The grid of the last pass.
  EncoderFrameGrid grid_;
  // Audio that holds nothing to commit is cut like committed audio.
  SilentPasses silent_passes_;
  // The end (absolute flat sample) of the audio heard by the pass whose hypothesis is held.
  std::optional<int64_t> heard_end_;
  // Where the audio of a hypothesis that a later pass confirmed, and that silence followed long
  // enough, is cut: its held-back units were committed with it (settledCut).
  std::optional<int64_t> settled_cut_;
};

// Re-transcribes the retained audio at a cadence and commits what two consecutive passes agree
// on; cuts the audio behind committed segment ends once it grows past a threshold, and prompts
// the model with the committed text of the cut-away audio. After speech, once a pass finds
// nothing new and the audio heard after the last segment held nothing for longer than the
// threshold (and kSettledSilenceMs), the held-back units are final too: they are committed and
// the audio is cut behind them. finish commits the unconfirmed rest, whatever the mode.
class LocalAgreementStreamProcessor : public StreamProcessor {
 public:
  LocalAgreementStreamProcessor(NonStreamingAsrEngine& engine,
                                LocalAgreementProcessorParams params);

  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override;
  Result finish(const StreamFinishParams& params) override;

 private:
  Result transcribeBuffer();
  void emitResult(std::string committed, std::string speculative,
                  const FlatTimelineLiveMetrics& metrics);

  NonStreamingAsrEngine& engine_;
  LocalAgreementProcessorParams params_;
  LocalAgreementState state_;
  // Held for the whole of addAudioChunk and finish, the engine call and the output callback
  // included. Lock order: facade, this, engine.
  std::mutex mutex_;
};

}  // namespace vocarin
