#pragma once

// Records of the windowed Parakeet TDT step, which the chunked-transducer processor of the
// streaming pipeline drives window by window with carried decoder state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vocarin/result.h"

namespace vocarin {

// Entry k is the number of encoder frames that the joint network's duration index k means.
inline constexpr std::array<int32_t, 5> PARAKEET_TDT_DURATIONS = {0, 1, 2, 3, 4};

// One emitted token.
struct ParakeetToken {
  uint64_t token_id = 0;
  // Encoder frame of the emission, counted from the first frame the stream ever decoded
  // (left context excluded).
  int64_t frame_index = 0;
  int64_t duration = 0;  // TDT duration in frames, 0 to 4
};

// Decoder state carried from one window to the next. Meaningful only for the model that made
// it: the buffers hold raw elements in the dtypes of that model's inputs.
struct ParakeetStreamState {
  std::vector<uint8_t> h;        // num_rnn_layers x pred_hidden, dtype of decoder_step input 1
  std::vector<uint8_t> c;        // same count, dtype of decoder_step input 2
  std::vector<uint8_t> g_proj;   // last prediction output, proj_dim elements, joint input 1
  int64_t decoded_frames = 0;    // frames committed by all steps so far
  int64_t time_jump_frames = 0;  // how far the last jump went past the previous range
  uint64_t last_token_id = 0;    // previous id for the next window's first decode
};

// One step's request; `data` must outlive the call.
struct ParakeetStepInput {
  const float* data = nullptr;
  size_t sample_count = 0;
  int32_t sample_rate_hz = 0;
  int64_t left_context_frames = 0;  // context only, never decoded
  int64_t decode_frames = 0;        // committed frames; negative: all after the left context
  int64_t lookahead_frames = 0;     // decoded speculatively after the committed range
  int64_t max_symbols_per_step = 10;
  std::optional<ParakeetStreamState> state_in;  // absent at the start of a stream
};

struct ParakeetStepResult {
  Result result{1, "Uninitialized ParakeetStepResult"};
  std::optional<ParakeetStreamState> state_out;  // present on success
  std::vector<ParakeetToken> tokens;             // committed tokens
  std::string text;                              // their text
  std::string speculative_text;                  // text of the lookahead tokens
  double encoder_frame_seconds = 0.0;
  int64_t encoded_len = 0;
  int64_t frames_decoded = 0;
};

}  // namespace vocarin
