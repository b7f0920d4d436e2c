/*
 * Forwards audio and the finish request to one session under a lock, and wraps each text piece the
 * session calls back with in an output event of its own.
 */
#include "native_stream_processor.h"

#include <string>
#include <utility>
#include <variant>

namespace vocarin {

NativeStreamProcessor::NativeStreamProcessor(StreamingTranscriptionEngine& engine,
                                             NativeStreamProcessorParams) {
  // An engine may return null here without throwing; construction still succeeds, and later calls
  // answer with an error.
  session_ = engine.createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig{},
      [this](const StreamingTranscriptionCallbackData& data) {
        handleTranscriptionCallback(data);
      });
}

// The session goes first: it reports nothing while it closes.
NativeStreamProcessor::~NativeStreamProcessor() { session_.reset(); }

Result NativeStreamProcessor::addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked first, so even a null chunk gets this message once the stream is finished.
  if (finished_) return Result(1, "Cannot add audio chunk after finish");
  if (!chunk || chunk->samples.empty()) return Result(1, "Empty audio chunk received");
  if (chunk->sample_rate <= 0) return Result(1, "Audio chunk sample rate must be positive");
  if (!session_) return Result(1, "NativeStreamProcessor session is not initialized");
  // Passes a view, not a copy: the samples are freed when this call returns. Any positive rate
  // gets this far, 8000 included.
  session_->addAudioChunk(StreamingTranscriptionAudioChunk{
      chunk->samples.data(), static_cast<uint64_t>(chunk->samples.size()), chunk->sample_rate});
  return Result(0, "");
}

Result NativeStreamProcessor::finish(const StreamFinishParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return Result(0, "");
  if (!session_) return Result(1, "NativeStreamProcessor session is not initialized");
  session_->finish(params);
  // Set only after the session returns, so a finish that throws can be tried again.
  finished_ = true;
  return Result(0, "");
}

void NativeStreamProcessor::handleTranscriptionCallback(
    const StreamingTranscriptionCallbackData& data) const {
  InternalIncrementalStreamResult result;
  // Throws std::bad_variant_access if the data holds anything but a string.
  result.incremental_transcript = std::get<std::string>(data.data);
  emitOutputEvent(std::make_unique<ProcessorOutput>(std::move(result)));
}

}  // namespace vocarin
