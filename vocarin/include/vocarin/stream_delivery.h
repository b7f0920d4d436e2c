#pragma once

// Helpers for hosts that feed a stream from a recording: pushing samples in chunks, paced or
// locked to the stream's results, and formatting times.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "vocarin/result.h"

namespace vocarin {

class AsrEngine;

// A counter that the stream callback bumps after each result, so a cadence-locked delivery
// pushes its next chunk only then. Its mutex is a leaf: nothing else is locked under it.
class TranscriptionSignal {
 public:
  // Adds one and wakes every waiter.
  void notify();
  uint64_t snapshot() const;
  // True once the counter differs from `seen`; false when `cancel` (may be null) is set
  // first. Polls every 10 ms.
  bool waitForNext(uint64_t seen, const std::atomic<bool>* cancel) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  uint64_t counter_ = 0;
};

struct SingleChunkDelivery {};
struct FixedChunkDelivery {
  int32_t chunk_duration_ms = 0;
  bool pace = false;  // sleep one chunk duration after each push
};
struct CadenceLockedDelivery {
  int32_t cadence_ms = 0;
  TranscriptionSignal* transcription_signal = nullptr;
};

struct AudioChunkDeliveryRequest {
  int32_t sample_rate = 0;
  std::variant<SingleChunkDelivery, FixedChunkDelivery, CadenceLockedDelivery> delivery;
  const std::atomic<bool>* cancel = nullptr;  // may be null; set to stop early
};

// Pushes `samples` into `engine`'s open stream as the request says. Code 0 when the samples
// ran out or the delivery was cancelled; otherwise the first failing push's result or a
// refusal of the request.
Result deliverPcmAudioToStream(AsrEngine& engine, std::vector<float> samples,
                               const AudioChunkDeliveryRequest& request);

// "HH:MM:SS.mmm" (or with a comma before the milliseconds).
std::string toTimestamp(int64_t ms, bool comma);

}  // namespace vocarin
