#pragma once

// Helpers of the processors that keep recent audio and re-transcribe it with the offline
// engine: the chunk checks, the cadence test, the transcription options with a prompt, and
// cutting the retained audio.

#include <cstdint>
#include <optional>
#include <vector>

#include "encoder_frame_grid.h"
#include "engine_records.h"
#include "flat_audio_buffer.h"
#include "stream_processor.h"

namespace vocarin {

// The most prompt tokens (committed text) passed back to the offline engine with each pass.
inline constexpr int32_t kMaxPromptTokens = 224;

// Code 1 "Empty audio chunk received" or "PCM sample rate must be 16000 Hz, got {rate} Hz";
// nullopt for a chunk the processor takes.
std::optional<Result> refuseChunk(const OwnedProcessorAudioChunk* chunk);

// Whether `cadence_ms` of audio arrived since the last pass (signed: a negative cadence runs a
// pass after every chunk).
bool cadenceReached(const FlatAudioBuffer& buffer, uint64_t transcribed_sample_count,
                    int32_t cadence_ms);

// Per-token output with the prompt (a view of `prompt`, which must outlive the call).
InternalTranscribeParams promptedTranscribeParams(const std::vector<int32_t>& prompt);

// Drops the audio before absolute flat sample `cut` and lowers the transcribed count by what
// was dropped. Throws std::runtime_error when the buffer already starts at or after the cut,
// when the cut would empty it, or when it would drop audio that no pass has heard (the last
// two after the samples were dropped); the messages give the cut in milliseconds.
uint64_t trimRetainedAudio(FlatAudioBuffer& buffer, uint64_t& transcribed_sample_count,
                           int64_t cut);

// Where two consecutive passes heard nothing, the audio the first one heard holds nothing to
// commit. Fed every pass's outcome, it answers how far such audio reaches.
class SilentPasses {
 public:
  // A pass over audio that ends at absolute flat sample `end`; `silent` when it heard nothing.
  void pass(int64_t end, bool silent) {
    silence_end_ = silent ? last_silent_end_ : std::nullopt;
    last_silent_end_ = silent ? std::optional<int64_t>(end) : std::nullopt;
  }
  // The end of the audio two passes in a row heard nothing in, until the next pass or cut.
  std::optional<int64_t> silenceEnd() const { return silence_end_; }
  // After a cut: the silence is spent (a pass before it may still count for the next one).
  void cut() { silence_end_.reset(); }
  void reset() { *this = SilentPasses(); }

 private:
  std::optional<int64_t> last_silent_end_;
  std::optional<int64_t> silence_end_;
};

// The least silence after the last segment before its text counts as final where the processor
// would still hold it back: longer than a pause within a sentence, and than the audio a word
// can run on past the end the engine gives it (a token's duration is capped at a few frames,
// and closing punctuation is timed at the end of the word before it). A cut inside that audio
// would let the next pass hear the end of the word again.
inline constexpr int32_t kSettledSilenceMs = 1000;

// After speech, a pass that heard more audio and found exactly what the pass before it found
// (nothing changed, nothing after it) shows that the audio the earlier pass heard, ending at
// absolute flat sample `heard_end`, holds that text and nothing more. When that audio runs on
// for more than the longer of `threshold_ms` and kSettledSilenceMs past `last_segment_end`, its
// text is final and all of it can go: returns the cut, `heard_end` rounded down to whole frames
// of `grid` from the buffer's start; nullopt otherwise.
std::optional<int64_t> settledCut(const FlatAudioBuffer& buffer, const EncoderFrameGrid& grid,
                                  int64_t heard_end, int64_t last_segment_end,
                                  int32_t threshold_ms = 0);

}  // namespace vocarin
