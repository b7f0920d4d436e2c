/*
 * Runs a live stream on two sides of one audio buffer: callers push samples and return, while a
 * worker takes whatever is queued and feeds it to the pipeline. Finishing the buffer is what ends
 * the worker, so both finish and destruction mark it finished before they join.
 */
#include "streaming_asr_engine.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace vocarin {

namespace {
constexpr const char* kNonStandard = "(Non-standard exception type)";
}  // namespace

AsrThreadManager::AsrThreadManager(AudioBuffer& buffer, StreamPipeline& pipeline)
    : buffer_(buffer), pipeline_(pipeline) {}

AsrThreadManager::~AsrThreadManager() {
  if (worker_.joinable()) {
    buffer_.trySetFinished();
    worker_.join();
  }
}

Result AsrThreadManager::start() {
  // joinable also covers the moment after the thread is made but before workerLoop sets the flag.
  if (running_.load() || worker_.joinable()) return Result(1, "Thread manager already running");
  worker_ = std::thread([this] { workerLoop(); });
  return Result(0, "");
}

void AsrThreadManager::join() {
  if (worker_.joinable()) worker_.join();
}

void AsrThreadManager::workerLoop() {
  running_.store(true);
  int64_t position = 0;
  do {
    std::vector<float> samples;
    int32_t sample_rate = 0;
    if (buffer_.popAll(samples, sample_rate)) {
      const int64_t count = static_cast<int64_t>(samples.size());
      auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
      chunk->samples = std::move(samples);
      chunk->sample_rate = sample_rate;
      chunk->stream_start_sample = position;
      // Only the user's callback throws through the pipeline; the stream goes on.
      try {
        pipeline_.addAudioChunk(std::move(chunk));
      } catch (const std::exception& e) {
        std::cerr << "Failed to add audio chunk: " << e.what() << std::endl;
      } catch (...) {
        std::cerr << "Failed to add audio chunk: " << kNonStandard << std::endl;
      }
      // Advances even when the callback threw: after a failed batch of 480 samples the next still
      // starts at 480. The count was taken earlier because the vector has been moved from.
      position += count;
    }
  } while (!buffer_.isFinishedAndEmpty());
  running_.store(false);
}

StreamingAsrEngine::StreamingAsrEngine(std::unique_ptr<StreamPipeline> pipeline)
    : pipeline_(std::move(pipeline)), thread_manager_(buffer_, *pipeline_) {
  (void)thread_manager_.start();
}

// The thread manager is the last member, so it is destroyed first and joins the worker while the
// buffer and pipeline still exist.
StreamingAsrEngine::~StreamingAsrEngine() = default;

Result StreamingAsrEngine::addAudioChunk(const InternalStreamAudioChunk& chunk) {
  if (!buffer_.push(chunk)) return Result(1, "Failed to buffer audio chunk");
  return Result(0, "");
}

Result StreamingAsrEngine::finish(const StreamFinishParams& params) {
  // Only the first caller goes on; a concurrent second call returns 0 without waiting for it.
  if (!buffer_.trySetFinished()) return Result(0, "");
  // Joined first, so the pipeline is never used by two threads at once.
  thread_manager_.join();
  try {
    pipeline_->finish(params);
  } catch (const std::exception& e) {
    return Result(1, std::string("Failed to call finish on stream pipeline: ") + e.what());
  } catch (...) {
    return Result(1, std::string("Failed to call finish on stream pipeline: ") + kNonStandard);
  }
  // A stream that failed, before or during its finish, does not finish as a success.
  if (std::optional<std::string> failure = pipeline_->failure()) return Result(1, *failure);
  return Result(0, "");
}

}  // namespace vocarin
