#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "tensor/error.h"

namespace talvo::utils {

// An EBU R128 meter of integrated loudness for one mono recording, reduced to the three calls
// that levelling makes, so tests can put a failing meter in place of the real one.
class LoudnessMeter {
 public:
  virtual ~LoudnessMeter() = default;
  // Starts a measurement of one channel at `sample_rate`, dropping any earlier one.
  virtual tensor::Result<void> open(uint32_t sample_rate) = 0;
  virtual tensor::Result<void> add_frames(std::span<const float> samples) = 0;
  // Integrated loudness in LUFS; none when the meter has no figure.
  virtual std::optional<double> integrated() = 0;
};

// The meter of libebur128.
class Ebur128Meter final : public LoudnessMeter {
 public:
  Ebur128Meter();
  ~Ebur128Meter() override;
  tensor::Result<void> open(uint32_t sample_rate) override;
  tensor::Result<void> add_frames(std::span<const float> samples) override;
  std::optional<double> integrated() override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The integrated loudness voice prompts are levelled to, in LUFS.
inline constexpr double kVoicePromptLufs = -18.0;

// Levels a voice-prompt recording in place: removes its DC offset and scales it to an integrated
// loudness of -18 LUFS. A recording too quiet or too short to measure is only offset-corrected.
// Fails only when the meter does, after the offset has been removed.
tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate);
tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate,
                                        LoudnessMeter& meter);

}  // namespace talvo::utils
