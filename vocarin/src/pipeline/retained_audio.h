#pragma once

// Helpers of the processors that keep recent audio and re-transcribe it with the offline
// engine: the chunk checks, the cadence test, the transcription options with a prompt, and
// cutting the retained audio.

#include <cstdint>
#include <optional>
#include <vector>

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

// Drops the audio before flat time `t` and lowers the transcribed count by what was dropped.
// Throws std::runtime_error when the buffer already starts at or after `t`, when the cut
// would empty it, or when it would drop audio that no pass has heard (the last two after the
// samples were dropped).
uint64_t trimRetainedAudio(FlatAudioBuffer& buffer, uint64_t& transcribed_sample_count, int64_t t);

}  // namespace vocarin
