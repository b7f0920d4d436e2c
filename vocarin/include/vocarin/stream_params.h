#pragma once

// Parameters of a live stream: which processor turns its audio into text, and the optional
// voice-activity stage in front of it.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vocarin {

// Re-transcribes all audio so far every `transcribe_cadence_ms` of new audio.
struct FullBufferProcessorParams {
  int32_t transcribe_cadence_ms = 0;
};

struct TokenUnitizationParams {};
struct WordUnitizationParams {};
using UnitizationParams = std::variant<TokenUnitizationParams, WordUnitizationParams>;

struct TokenIdComparatorParams {};
struct TextComparatorParams {
  bool normalized = false;
};
using ComparatorParams = std::variant<TokenIdComparatorParams, TextComparatorParams>;

struct LocalAgreementTimelineParams {
  std::string timeline_file_path;
};

// Commits what two successive transcriptions agree on.
struct LocalAgreementProcessorParams {
  int32_t transcribe_cadence_ms = 0;
  int32_t trim_audio_buffer_threshold_ms = 0;
  int32_t cutoff_lookback_ms = 0;
  int32_t dedup_max_gap_ms = 0;
  int32_t dedup_max_units = 0;
  int32_t agreed_holdback_units = 0;
  UnitizationParams unitization_params;
  ComparatorParams comparator_params;
  std::optional<int32_t> beyond_buffer_timestamp_tolerance_ms;
  std::optional<LocalAgreementTimelineParams> timeline_params;
};

// Commits segments once enough later segments follow them.
struct NSegmentProcessorParams {
  int32_t transcribe_cadence_ms = 0;
  int32_t required_unconfirmed_segments = 0;
};

// Windowed transducer steps with carried decoder state.
struct ParakeetProcessorParams {
  int32_t left_context_ms = 0;
  int32_t chunk_ms = 0;
  int32_t right_context_ms = 0;
  int64_t max_symbols_per_step = 0;
  std::optional<int32_t> max_speculative_lookahead_ms;
  std::optional<int32_t> window_prefill_speculative_cadence_ms;
};

// A model that streams by itself.
struct NativeStreamProcessorParams {};

using ProcessorParams =
    std::variant<FullBufferProcessorParams, LocalAgreementProcessorParams, NSegmentProcessorParams,
                 ParakeetProcessorParams, NativeStreamProcessorParams>;

// The voice-activity stage; unset fields take the model's tuning defaults.
struct StreamingVadParams {
  std::string model_path;
  std::optional<float> speech_threshold;
  std::optional<float> negative_threshold;
  std::optional<int32_t> min_speech_duration_ms;
  std::optional<int32_t> min_silence_duration_ms;
  std::optional<int32_t> speech_pad_ms;
};

struct StreamInitParams {
  ProcessorParams processor_params;
  std::optional<StreamingVadParams> vad_params;
};

}  // namespace vocarin
