#pragma once

// A Silero voice-activity program run through ExecuTorch, one 512-sample frame at a time, with
// its recurrent state and the frame context carried between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "vocarin/result.h"

namespace vocarin {

struct SileroVadModelConfig {
  int64_t sample_rate = 16000;
  int64_t window_size = 512;
  int64_t context_size = 64;
};

// What a stream uses when its parameters leave a field out.
struct VadTuningDefaults {
  float speech_threshold = 0.5f;
  int32_t min_speech_duration_ms = 250;
  int32_t min_silence_duration_ms = 200;
  int32_t speech_pad_ms = 80;
  float negative_threshold_offset = 0.15f;
  float min_negative_threshold = 0.01f;
};

class SileroExecuTorchVadModel {
 public:
  SileroExecuTorchVadModel();
  ~SileroExecuTorchVadModel();
  SileroExecuTorchVadModel(const SileroExecuTorchVadModel&) = delete;
  SileroExecuTorchVadModel& operator=(const SileroExecuTorchVadModel&) = delete;

  // Opens the program memory-mapped with minimal verification and checks its constants
  // (16000 Hz, windows of 512, context of 64; a missing or failing constant counts as that
  // value, one that is not an integer is refused). A failure keeps the previous program.
  Result load(const std::string& model_path);
  bool isLoaded() const;
  // Zeroes the recurrent state and the context.
  Result reset();
  SileroVadModelConfig modelConfig() const;
  static VadTuningDefaults tuningDefaults() { return {}; }
  // Scores one frame of exactly 512 samples; the probability is 0 on failure. No allocation.
  std::pair<Result, float> scoreFrame(const float* samples, size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vocarin
