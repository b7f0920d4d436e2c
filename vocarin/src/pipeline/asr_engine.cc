/*
 * Offers offline transcription and one live stream at a time over a single owned engine, answering
 * refusals as Result codes. Offline calls convert their records and go straight to the engine
 * without taking the mutex. Stream calls run under the mutex, which guards `stream_`: streamInit
 * creates it, streamAddAudioChunk feeds it and streamFinish ends and drops it, so the three must
 * be called in that order.
 */
#include "vocarin/asr_engine.h"

#include <exception>
#include <iostream>

#include "asr_conversions.h"
#include "executorch_engine.h"
#include "sample_range.h"
#include "stream_pipeline.h"
#include "stream_processor_factory.h"
#include "streaming_asr_engine.h"

namespace vocarin {

namespace {
constexpr const char* kNoEngine = "Engine not initialized";
}  // namespace

TranscriptionRequest::TranscriptionRequest() = default;
TranscriptionRequest::~TranscriptionRequest() = default;
TranscriptionRequest::TranscriptionRequest(TranscriptionRequest&& other) noexcept = default;
TranscriptionRequest& TranscriptionRequest::operator=(TranscriptionRequest&& other) noexcept =
    default;
TranscriptionRequest::TranscriptionRequest(std::unique_ptr<TranscriptionTicket> ticket)
    : ticket_(std::move(ticket)) {}

AsrEngine::AsrEngine() : AsrEngine(std::make_unique<ExecuTorchEngine>()) {}

AsrEngine::AsrEngine(std::unique_ptr<NonStreamingAsrEngine> engine) : engine_(std::move(engine)) {
  // The factory is built from the engine this object owns. Without an engine it stays null, which
  // is why streamInit tests `engine_` before it dereferences the factory.
  if (engine_) processor_factory_ = std::make_unique<StreamProcessorFactory>(*engine_);
}

AsrEngine::~AsrEngine() = default;

Result AsrEngine::load(const LoadParams& params) {
  if (!engine_) return Result(1, kNoEngine);
  return engine_->load(params);
}

Result AsrEngine::transcribe(AudioData audio, TranscribeParams params, SegmentCallback on_segment,
                             TranscriptionProgressCallback on_progress) {
  // A default-made request carries a null ticket, so both overloads share one path into the
  // engine.
  return transcribe(TranscriptionRequest(), std::move(audio), std::move(params),
                    std::move(on_segment), std::move(on_progress));
}

TranscriptionRequest AsrEngine::requestTranscription() {
  if (!engine_) return TranscriptionRequest();
  return TranscriptionRequest(engine_->requestTranscription());
}

Result AsrEngine::transcribe(TranscriptionRequest request, AudioData audio, TranscribeParams params,
                             SegmentCallback on_segment,
                             TranscriptionProgressCallback on_progress) {
  if (!engine_) return Result(1, kNoEngine);
  // The converted audio only points into `audio`. That parameter is held by value here, so it
  // outlives the engine call below.
  const InternalAudioData internal_audio = convertAudioData(audio);
  return engine_->transcribeRequested(
      std::move(request.ticket_), internal_audio, convertTranscribeParams(std::move(params)),
      wrapTranscriptionCallback(std::move(on_segment)), std::move(on_progress));
}

void AsrEngine::cancelTranscription() {
  if (!engine_) {
    std::cerr << "Unexpected: Engine not initialized when attempting to cancel transcription. "
              << "Performing no-op." << std::endl;
    return;
  }
  engine_->cancelTranscription();
}

Result AsrEngine::streamInit(StreamInitParams params, StreamResultCallback callback) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stream_) return Result(1, "Stream already initialized");
  if (!engine_) return Result(1, kNoEngine);
  // Construction throws on bad input, such as a null callback or a processor the engine cannot
  // serve. `stream_` is assigned only once both objects exist, so a failed start leaves no stream
  // behind and streamInit can be called again.
  try {
    auto pipeline = std::make_unique<StreamPipeline>(std::move(params), std::move(callback),
                                                     *processor_factory_);
    stream_ = std::make_unique<StreamingAsrEngine>(std::move(pipeline));
  } catch (const std::exception& e) {
    return Result(1, e.what());
  } catch (...) {
    return Result(1, "Failed to construct StreamPipeline");
  }
  return Result(0, "");
}

Result AsrEngine::streamAddAudioChunk(StreamAudioChunk chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return Result(1, "Stream not initialized");
  // Refused before it is queued: one such sample would spoil every later pass over the stream.
  if (auto reason = unusableSampleReason(chunk.data)) {
    return Result(1, "Failed to buffer audio chunk: " + *reason);
  }
  // The view points into `chunk`, which is destroyed when this call returns.
  return stream_->addAudioChunk(convertStreamAudioChunk(chunk));
}

Result AsrEngine::streamFinish(const StreamFinishParams& params) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stream_) return Result(1, "Stream not initialized");
  // The lock is held through the whole finish, so other stream calls wait for it. The stream is
  // dropped even when the result is a failure, which makes a second finish a refusal and lets a
  // new streamInit succeed.
  Result result = stream_->finish(params);
  stream_.reset();
  return result;
}

}  // namespace vocarin
