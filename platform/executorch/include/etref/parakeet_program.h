#pragma once

#include <cstdint>

// The "parakeet_tdt" reference program: a scripted transducer whose outputs follow the audio.
//
// Audio is cut into encoder frames of `hop_samples` x `subsampling` samples. A frame's symbol
// is round(mean sample value x `level_scale`): 0 is silence, a positive symbol is that token
// id, and the negative symbols below are reserved. Each run of equal symbols emits one token
// at its first frame, with a duration equal to the run's remaining length capped at 4; the
// other frames of the run, and silence, give blanks with the same capped duration. Runs are
// seen within the audio of one encoder call: its first frame always starts a run, and a run
// cut by the end of the audio ends there.
//
// Methods (the file declares their inputs; dtypes of h, c, f and g follow the declaration):
//   preprocessor(audio Float [N], length Long [1]) -> features Float [1, 1, N / hop]
//       (the mean of each hop of samples), feature length Long [1]
//   encoder(features Float [1, 1, T], length Long [1]) -> f_proj [1, L, proj_dim] in the
//       joint's f dtype with L = length / subsampling, encoded length Long [1] =
//       L + `encoder_len_offset`. Frame t of f_proj holds {mode, token % 256, token / 256,
//       duration, 0...} (the modes below).
//   decoder_step(token Long [1, 1], h [...], c [...]) -> g [1, 1, proj_dim] in the joint's g
//       dtype = {token % 256, token / 256, token != blank_id, 0...}, h' [...] with
//       h'[i] = 0.5 h[i] + token + i / 16, c' [...] with c'[i] = c[i] + 1 (same shapes and
//       dtypes as h and c).
//   joint(f [1, 1, proj_dim], g [1, 1, proj_dim]) -> token Long [1, 1], duration index Long
//       [1, 1], decided by f's mode (a repeat reads the last token from g).
//
// Params (each defaults to the program's constant of the same name where one is given):
//   hop_samples (window_stride x sample_rate, else 160), subsampling
//   (encoder_subsampling_factor, else 8), blank_id (else 1024), proj_dim (4; 4 to 4096),
//   level_scale (1000), encoder_len_offset (0), limit_token (1).
namespace etref::parakeet {

// Reserved symbols (negative levels).
inline constexpr int64_t kRepeatSymbol = -1;          // run start: the last token again
inline constexpr int64_t kLimitSymbol = -2;           // every call: limit_token, duration 0
inline constexpr int64_t kBadDuration5Symbol = -3;    // run start: a duration index of 5
inline constexpr int64_t kBadDurationNegSymbol = -4;  // run start: a duration index of -1

// Frame modes written into f_proj.
enum class Mode : int32_t {
  Blank = 0,
  Token = 1,
  Repeat = 2,
  Limit = 3,
  BadDuration5 = 4,
  BadDurationNeg = 5
};

inline constexpr int64_t kMaxDuration = 4;

}  // namespace etref::parakeet
