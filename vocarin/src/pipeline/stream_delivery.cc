/*
 * Feeds a buffer of PCM samples to a streaming engine in one piece, in chunks of a fixed duration,
 * or in chunks that each wait for a transcription result. The two chunked modes share
 * pushInChunks() and differ in the hooks they pass to it. The waiting mode relies on
 * TranscriptionSignal, a counter that another thread advances: the delivery notes its value before
 * a push and then waits for it to change. A separate helper formats milliseconds as a timestamp.
 */
#include "vocarin/stream_delivery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "vocarin/asr_engine.h"

namespace vocarin {

namespace {

// Setting a cancel flag does not wake the condition variable, so waits are cut into slices of this
// length to look at the flag again.
constexpr auto kPoll = std::chrono::milliseconds(10);

bool isSet(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(); }

// Pushes `samples` in chunks of `chunk_size` until they run out or `cancel` is set.
// `before_push` runs before each push; `after_push` after each accepted one and answers
// whether to go on.
template <typename BeforePush, typename AfterPush>
Result pushInChunks(AsrEngine& engine, const std::vector<float>& samples, size_t chunk_size,
                    int32_t sample_rate, const std::atomic<bool>* cancel, BeforePush&& before_push,
                    AfterPush&& after_push) {
  // `chunk_size` must be at least 1, or the offset would never advance. The callers ensure it by
  // refusing products below 1000.
  size_t offset = 0;
  while (offset < samples.size()) {
    if (isSet(cancel)) break;
    before_push();
    // The last chunk takes what is left: 1000 samples in chunks of 320 give 320, 320, 320 and 40.
    const size_t n = std::min(chunk_size, samples.size() - offset);
    StreamAudioChunk chunk;
    chunk.data.assign(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                      samples.begin() + static_cast<std::ptrdiff_t>(offset + n));
    chunk.sample_rate = sample_rate;
    offset += n;
    Result pushed = engine.streamAddAudioChunk(std::move(chunk));
    if (pushed.code != 0) return pushed;
    if (!after_push()) break;
  }
  // Cancellation also ends here with code 0, so the result does not tell a caller whether the
  // whole buffer was pushed.
  return Result(0, "");
}

}  // namespace

void TranscriptionSignal::notify() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counter_;
  }
  cv_.notify_all();
}

uint64_t TranscriptionSignal::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_;
}

// Returns true once the counter differs from `seen`, and false on cancellation. The counter is
// tested before the flag, so a result that has already arrived wins over a cancel. With a null
// `cancel` the wait has no time limit.
bool TranscriptionSignal::waitForNext(uint64_t seen, const std::atomic<bool>* cancel) const {
  std::unique_lock<std::mutex> lock(mutex_);
  if (counter_ != seen) return true;
  if (cancel == nullptr) {
    while (counter_ == seen) cv_.wait_for(lock, kPoll);
    return true;
  }
  if (cancel->load()) return false;
  while (true) {
    cv_.wait_for(lock, kPoll);
    if (counter_ != seen) return true;
    if (cancel->load()) return false;
  }
}

Result deliverPcmAudioToStream(AsrEngine& engine, std::vector<float> samples,
                               const AudioChunkDeliveryRequest& request) {
  const int32_t rate = request.sample_rate;
  if (rate < 1) return Result(1, "Sample rate must be > 0 Hz");

  if (std::holds_alternative<SingleChunkDelivery>(request.delivery)) {
    if (samples.empty()) return Result(1, "No PCM samples to deliver");
    return engine.streamAddAudioChunk(StreamAudioChunk{std::move(samples), rate});
  }

  if (const auto* fixed = std::get_if<FixedChunkDelivery>(&request.delivery)) {
    if (fixed->chunk_duration_ms < 1) return Result(1, "Chunk duration must be > 0 ms");
    // Samples times 1000, in 64 bits so that large rates and durations do not overflow: 16000 Hz *
    // 20 ms = 320000, or 320 samples. Below 1000 the division would give an empty chunk.
    const uint64_t product =
        static_cast<uint64_t>(rate) * static_cast<uint64_t>(fixed->chunk_duration_ms);
    if (product < 1000) return Result(1, "Chunk size must be > 0 samples");
    const auto pause = std::chrono::milliseconds(fixed->chunk_duration_ms);
    return pushInChunks(
        engine, samples, product / 1000, rate, request.cancel, [] {},
        [&] {
          // The pause follows the last chunk too, and a cancel set during it is noticed when it
          // ends.
          if (fixed->pace) std::this_thread::sleep_for(pause);
          return true;
        });
  }

  const auto& locked = std::get<CadenceLockedDelivery>(request.delivery);
  if (locked.cadence_ms < 1) return Result(1, "Cadence must be > 0 ms");
  if (locked.transcription_signal == nullptr) {
    return Result(1, "CadenceLocked delivery requires non-null transcription_signal");
  }
  const uint64_t product = static_cast<uint64_t>(rate) * static_cast<uint64_t>(locked.cadence_ms);
  if (product < 1000) return Result(1, "Chunk size must be > 0 samples");
  TranscriptionSignal& signal = *locked.transcription_signal;
  // The snapshot is taken before each push, so a result that arrives during the push counts.
  uint64_t seen = 0;
  // The wait also follows the last chunk, so an uncancelled delivery returns after the signal has
  // moved past that push. Empty input never waits.
  return pushInChunks(
      engine, samples, product / 1000, rate, request.cancel, [&] { seen = signal.snapshot(); },
      [&] { return signal.waitForNext(seen, request.cancel); });
}

// The widths are minimums, so 100 hours prints three digits. Division truncates toward zero and
// remainders keep the sign: -1 gives zero hours, minutes and seconds, then "-01".
std::string toTimestamp(int64_t ms, bool comma) {
  const auto hours = static_cast<int32_t>(ms / 3600000);
  const auto minutes = static_cast<int32_t>((ms % 3600000) / 60000);
  const auto seconds = static_cast<int32_t>((ms % 60000) / 1000);
  const auto millis = static_cast<int32_t>(ms % 1000);
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d%s%03d", hours, minutes, seconds,
                comma ? "," : ".", millis);
  return buffer;
}

}  // namespace vocarin
