#pragma once

// Where the offline engine's encoder frames lie in the audio it transcribed. The engine reports
// times in whole milliseconds, truncated from frame x seconds per frame, and such a time can
// fall short of its frame's first sample: frame 803 of 80 ms is reported as 64239 ms, 16
// samples early. Audio cut there would start off the grid, and every later frame of the
// retained audio would straddle two of the stream's. So a time is mapped back to the frame it
// came from and audio is cut at that frame's exact sample; milliseconds are only reported.

#include <cstdint>
#include <utility>

#include "engine_records.h"

namespace vocarin {

class NonStreamingAsrEngine;

// An encoder frame of 16 kHz audio, from a Parakeet model's metadata.
struct EncoderFrameGeometry {
  int64_t frame_samples = 0;       // feature hop x subsampling factor
  double seconds_per_frame = 0.0;  // window_stride x subsampling factor
};

// The feature hop is window_stride x 16000 truncated and rounded down to whole subsampling
// steps. Code 1 with the reason when the metadata makes no frame (a rate other than 16000, a
// stride or factor that is not positive, a hop or frame that is not).
std::pair<Result, EncoderFrameGeometry> encoderFrameGeometry(const ParakeetModelMetadata& meta);

class EncoderFrameGrid {
 public:
  // No frames known: a time is its own sample (ms x 16) and every sample is a boundary.
  EncoderFrameGrid() = default;
  explicit EncoderFrameGrid(const EncoderFrameGeometry& geometry);

  // The grid of the Parakeet model `engine` holds now; none for another model, no model, or an
  // engine other than the runtime's (a test double).
  static EncoderFrameGrid of(const NonStreamingAsrEngine& engine);

  // The sample, counted from the start of the transcribed audio, that the engine's time `ms`
  // stands for: the first sample of the frame it was computed from.
  int64_t sampleAt(int64_t ms) const;
  // `samples` (>= 0) rounded down to whole frames.
  int64_t wholeFrames(int64_t samples) const { return samples - samples % frame_samples_; }

 private:
  int64_t frame_samples_ = 1;
  double ms_per_frame_ = 0.0;  // 0: no frames known
};

}  // namespace vocarin
