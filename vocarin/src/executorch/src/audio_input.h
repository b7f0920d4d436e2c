#pragma once

#include <vector>

#include "engine_records.h"

namespace vocarin {

// Turns the audio of a transcription request into mono 16 kHz float samples in `samples`
// (earlier content discarded; empty after a failure). WAV bytes may hold 16- or 32-bit integer
// PCM or 32-bit float; 16-bit samples are scaled by 1/32767 (so 32767 is exactly 1.0) and
// 32-bit ones by 2^-31. Nothing is resampled or mixed down: other rates and channel counts are
// refused with a message, and so are float samples that are NaN, infinite or past
// kMaxSampleMagnitude (sample_range.h).
Result convertInternalAudioDataToExecutorchAudioData(const InternalAudioData& audio,
                                                     std::vector<float>& samples);

}  // namespace vocarin
