#pragma once

// The "silero_vad" reference program: a scripted voice-activity model whose speech probability
// follows the loudness of the audio it is given, and which checks that its caller carries the
// frame context and the recurrent state from call to call.
//
// Method (the file declares its inputs; the constants "sample_rate", "window_size" and
// "context_size" are ordinary constants of the file and may be left out):
//   forward(frame Float [1, 576], state Float [2, 1, 128]) -> probability Float [1, 1],
//       state' Float [2, 1, 128]
// The frame is the previous frame's last 64 samples followed by 512 new ones. The probability
// is min(1, rms of the 512 new samples x `scale`). The new state is
// state'[i] = 0.5 state[i] + rms + (i + 1) / 1024, so it is never all zero.
//
// Carry checks (InvalidArgument when broken): a call whose state is all zero starts a stream,
// and its 64 context samples must be zero too; any other call must pass exactly the state the
// previous call returned and, as context, exactly the last 64 samples of the previous frame.
//
// Params: scale (1.0).
namespace etref::silero {

inline constexpr int kContextSamples = 64;
inline constexpr int kWindowSamples = 512;
inline constexpr int kStateValues = 256;

}  // namespace etref::silero
