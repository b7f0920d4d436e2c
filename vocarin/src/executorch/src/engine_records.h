#pragma once

// Records crossing the boundary between the model runtime and the streaming pipeline above it.
// Views (pointer plus count) borrow the caller's memory for the duration of one call.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vocarin/engine_params.h"
#include "vocarin/result.h"

namespace vocarin {

// The bytes of an encoded audio file (a WAV file) held by the caller.
struct NonOwningEncodedAudioData {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Mono float samples held by the caller; `sample_rate` must be 16000.
struct NonOwningPCMAudioData {
  const float* data = nullptr;
  uint64_t sample_count = 0;
  int32_t sample_rate = 0;
};

using InternalAudioData = std::variant<NonOwningEncodedAudioData, NonOwningPCMAudioData>;

struct InitPrompt {
  std::span<const int32_t> token_ids;
  int32_t extra_prompt_int = 0;
};

// Options of one offline transcription. The engine reads `include_tokens`, whether
// `vad_option` is present and the last id of `init_prompt`; the other fields are carried for
// callers that set them.
struct InternalTranscribeParams {
  int32_t extra_int_1 = 1;
  int32_t extra_int_2 = 1;
  std::optional<int32_t> extra_optional_int;
  // The ids of the text before the audio; the first word is decoded as its continuation.
  std::optional<InitPrompt> init_prompt;
  bool extra_flag_1 = false;
  bool include_tokens = false;  // attach each segment's TranscribedToken list
  bool extra_flag_2 = false;
  std::optional<std::string> vad_option;  // present: refused, voice activity is not supported
};

// One decoded token of a segment; times in milliseconds of the transcribed audio.
struct TranscribedToken {
  int32_t token_id = 0;
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
  std::string text;  // as the tokenizer decodes it after the previous token
  bool is_special = false;
};

struct InternalTranscribedSegment {
  std::string text;
  int64_t start_time_ms = 0;
  int64_t end_time_ms = 0;
  // Present only when tokens were asked for and the segment has at least one.
  std::optional<std::vector<TranscribedToken>> tokens;
};

// Read once from the Parakeet program's constant methods when it loads.
struct ParakeetModelMetadata {
  int64_t vocab_size = 0;
  int64_t blank_id = 0;
  int64_t num_rnn_layers = 0;
  int64_t pred_hidden = 0;
  int64_t sample_rate = 0;
  double window_stride = 0.0;  // seconds between feature frames
  int64_t encoder_subsampling_factor = 0;
};

struct StreamingTranscriptionSessionConfig {};

// One push of audio into a native streaming session; a null `data` or a count of 0 is empty.
struct StreamingTranscriptionAudioChunk {
  const float* data = nullptr;
  uint64_t sample_count = 0;
  int32_t sample_rate_hz = 0;
};

// One decoded text piece (UTF-8, as the tokenizer produced it); pieces are not cumulative.
struct StreamingTranscriptionCallbackData {
  std::variant<std::string> data;
};

// Must not be empty.
using InternalSegmentCallback = std::function<void(InternalTranscribedSegment)>;
// May be empty; an empty one is never called.
using TranscriptionProgressCallback = std::function<void(const TranscriptionProgress&)>;
// Must not be empty.
using StreamingTranscriptionCallback =
    std::function<void(const StreamingTranscriptionCallbackData&)>;

}  // namespace vocarin
