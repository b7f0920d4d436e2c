/*
 * Works out from a Parakeet model's metadata how many samples an encoder frame spans, then uses
 * that to turn times in milliseconds back into sample positions. encoderFrameGeometry checks the
 * metadata, the constructor accepts only frames long enough to be told apart, and sampleAt rounds
 * to a frame. Where any step fails, the grid keeps its defaults and times convert directly.
 */
#include "encoder_frame_grid.h"

#include <cmath>
#include <limits>

#include "executorch_engine.h"
#include "flat_audio_buffer.h"

namespace vocarin {

namespace {

// An absurd stride from an outside program must not overflow the conversion.
int64_t truncated(double v) {
  // Written as a negation so that NaN, which fails both comparisons, also gives 0. The caller then
  // refuses the zero hop.
  if (!(v > -9.0e18 && v < 9.0e18)) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

std::pair<Result, EncoderFrameGeometry> encoderFrameGeometry(const ParakeetModelMetadata& meta) {
  auto failure = [](const std::string& message) {
    return std::pair<Result, EncoderFrameGeometry>{Result(1, message), {}};
  };
  if (meta.sample_rate != kPcmSampleRate) {
    return failure("Parakeet model sample_rate must be " + std::to_string(kPcmSampleRate) +
                   " Hz, got " + std::to_string(meta.sample_rate) + " Hz");
  }
  if (meta.window_stride <= 0.0) return failure("Parakeet model window_stride must be > 0");
  if (meta.encoder_subsampling_factor <= 0) {
    return failure("Parakeet model encoder_subsampling_factor must be > 0");
  }
  const int64_t sub = meta.encoder_subsampling_factor;
  // A stride of 0.01 s with factor 8 gives 160 samples, already a multiple of 8, and so a frame of
  // 1280. A stride of 0.0103 s gives 164.8, truncated to 164 and rounded down to 160.
  const int64_t hop =
      truncated(meta.window_stride * static_cast<double>(kPcmSampleRate)) / sub * sub;
  if (hop <= 0) return failure("Invalid feature frame size computed from Parakeet metadata");
  // Dividing the limit finds an overflow of hop x sub without computing the product.
  if (hop > std::numeric_limits<int64_t>::max() / sub) {
    return failure("Invalid encoder frame size computed from Parakeet metadata");
  }
  return {Result(0, ""), {hop * sub, meta.window_stride * static_cast<double>(sub)}};
}

EncoderFrameGrid::EncoderFrameGrid(const EncoderFrameGeometry& geometry) {
  // Rounding a reported time to the nearest frame finds the frame it came from only when a
  // frame spans at least two milliseconds (the report is less than one short).
  const double ms_per_frame = geometry.seconds_per_frame * 1000.0;
  if (geometry.frame_samples >= 1 && ms_per_frame >= 2.0 && std::isfinite(ms_per_frame)) {
    frame_samples_ = geometry.frame_samples;
    ms_per_frame_ = ms_per_frame;
  }
}

EncoderFrameGrid EncoderFrameGrid::of(const NonStreamingAsrEngine& engine) {
  const auto* runtime = dynamic_cast<const ExecuTorchEngine*>(&engine);
  if (runtime == nullptr) return {};
  const auto [queried, meta] = runtime->getParakeetModelMetadata();
  if (queried.code != 0) return {};
  const auto [made, geometry] = encoderFrameGeometry(meta);
  if (made.code != 0) return {};
  return EncoderFrameGrid(geometry);
}

int64_t EncoderFrameGrid::sampleAt(int64_t ms) const {
  const int64_t exact = ms * kPcmSampleRate / 1000;
  if (ms_per_frame_ <= 0.0) return exact;
  // 64239 ms over 80 is 802.99, which rounds to frame 803 and sample 1027840; the direct
  // conversion gives 1027824.
  const double frame = std::round(static_cast<double>(ms) / ms_per_frame_);
  const double limit = static_cast<double>(std::numeric_limits<int64_t>::max() / frame_samples_);
  // Keeps the cast and the product below within 64 bits; a time too large for that falls back to
  // the direct conversion.
  if (!(std::abs(frame) < limit)) return exact;
  return static_cast<int64_t>(frame) * frame_samples_;
}

}  // namespace vocarin
