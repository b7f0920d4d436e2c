#pragma once

#include <cstdint>
#include <string>

namespace vocarin {

// What the host passes to load a speech-recognition model.
struct LoadParams {
  std::string model_path;   // model directory
  std::string python_path;  // accepted from the host and carried; never read
};

// Passed to a transcription's progress callback; the engine reports exactly 0.0 and 1.0.
struct TranscriptionProgress {
  double progress = 0.0;
};

// How a stream ends. The host's number is passed through unchanged; each consumer decides
// what a value other than these two means.
enum class FinishMode : int32_t {
  HardStop = 0,  // end without processing audio still pending
  Flush = 1,     // process pending audio, emit what it yields, then end
};

struct StreamFinishParams {
  FinishMode mode = FinishMode::HardStop;
};

}  // namespace vocarin
