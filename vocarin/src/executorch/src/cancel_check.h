#pragma once

#include <atomic>
#include <cstdint>

namespace vocarin {

// Whether a transcription has been asked to stop: the engine counts its cancel requests, a
// transcription notes the count when it is requested, and every later request stops it. So a
// cancel made while a transcription waits for the engine still reaches it, and one made before
// it was requested never does. A default check never fires (the passes of live streams).
class CancelCheck {
 public:
  CancelCheck() = default;
  // `generation` is the engine's request count and must outlive the check.
  CancelCheck(const std::atomic<uint64_t>* generation, uint64_t noted)
      : generation_(generation), noted_(noted) {}

  bool requested() const {
    return generation_ != nullptr && generation_->load(std::memory_order_relaxed) != noted_;
  }

 private:
  const std::atomic<uint64_t>* generation_ = nullptr;
  uint64_t noted_ = 0;
};

}  // namespace vocarin
