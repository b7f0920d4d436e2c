/*
 * Levels a mono recording in place: the mean is subtracted, the RMS decides whether to measure at
 * all, a meter gives the integrated loudness, and one gain is applied to the whole buffer. The
 * overload without a meter builds an Ebur128Meter for that call and hands over to the other. A
 * meter has to be opened before frames are added.
 */
#include "utils.h"

#include <ebur128.h>

#include <bit>
#include <cmath>
#include <string>

namespace talvo::utils {

struct Ebur128Meter::State {
  ebur128_state* st = nullptr;
  // ebur128_destroy sets the pointer to null, so this can run again, as it does when open is
  // followed by the destructor.
  void reset() {
    if (st != nullptr) ebur128_destroy(&st);
  }
  ~State() { reset(); }
};

Ebur128Meter::Ebur128Meter() : state_(std::make_unique<State>()) {}
Ebur128Meter::~Ebur128Meter() = default;

tensor::Result<void> Ebur128Meter::open(uint32_t sample_rate) {
  state_->reset();
  state_->st = ebur128_init(1, sample_rate, EBUR128_MODE_I);
  if (state_->st == nullptr) {
    return base::Unexpected(tensor::Error::Msg("loudness meter: cannot measure 1 channel at " +
                                               std::to_string(sample_rate) + " Hz"));
  }
  return {};
}

tensor::Result<void> Ebur128Meter::add_frames(std::span<const float> samples) {
  if (state_->st == nullptr)
    return base::Unexpected(tensor::Error::Msg("loudness meter: not open"));
  // With one channel a frame is one sample, so the span's size is the frame count.
  const int rc = ebur128_add_frames_float(state_->st, samples.data(), samples.size());
  if (rc != EBUR128_SUCCESS) {
    return base::Unexpected(tensor::Error::Msg("loudness meter: adding frames failed (code " +
                                               std::to_string(rc) + ")"));
  }
  return {};
}

std::optional<double> Ebur128Meter::integrated() {
  double lufs = 0;
  if (state_->st == nullptr || ebur128_loudness_global(state_->st, &lufs) != EBUR128_SUCCESS) {
    return std::nullopt;
  }
  return lufs;
}

namespace {

// Just below 0.002: recordings quieter than this RMS are not measured.
constexpr double kMinRms = std::bit_cast<double>(uint64_t{0x3F60624DD0000001});

}  // namespace

tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate) {
  Ebur128Meter meter;
  return normalize_loudness(samples, sample_rate, meter);
}

tensor::Result<void> normalize_loudness(std::span<float> samples, uint32_t sample_rate,
                                        LoudnessMeter& meter) {
  if (samples.empty()) return {};
  const double count = static_cast<double>(samples.size());

  double sum = 0;
  for (float x : samples) sum += x;
  const float mean = static_cast<float>(sum / count);
  double squares = 0;
  for (float& x : samples) {
    x -= mean;
    squares += static_cast<double>(x) * static_cast<double>(x);
  }
  if (std::sqrt(squares / count) < kMinRms) return {};

  if (auto r = meter.open(sample_rate); !r) return r;
  if (auto r = meter.add_frames(samples); !r) return r;
  const std::optional<double> lufs = meter.integrated();
  // libebur128 reports minus infinity when no block passes its gate, and a gain worked out from
  // that would be infinite.
  if (!lufs || !std::isfinite(*lufs)) return {};

  // At -24 LUFS the gap is 6 dB and the gain about 1.995. At -1000 LUFS it would be 10^49.1,
  // beyond a float's range, so the next check leaves the level alone.
  const float gain = static_cast<float>(std::pow(10.0, (kVoicePromptLufs - *lufs) / 20.0));
  if (std::isinf(gain) || std::isnan(gain)) return {};
  for (float& x : samples) x *= gain;
  return {};
}

}  // namespace talvo::utils
