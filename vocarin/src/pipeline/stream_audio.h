#pragma once

#include <cstddef>
#include <cstdint>

namespace vocarin {

// One push of live audio as the facade hands it to the stream: a view of the caller's samples,
// valid for the duration of the call.
struct InternalStreamAudioChunk {
  const float* data = nullptr;
  size_t sample_count = 0;
  int32_t sample_rate = 0;
};

}  // namespace vocarin
