/*
 * Guards one loaded model with a mutex and routes calls to it: offline transcriptions, passes for
 * live streams, windowed steps, metadata and native streaming sessions. An offline request takes a
 * ticket first, then the engine mutex, then marks the ticket as holding, and runs with that
 * ticket's stop flag. Stream passes and steps take the mutex without a ticket, so a cancel cannot
 * pick them.
 */
#include "executorch_engine.h"

#include <stdexcept>

namespace vocarin {

// The outer pointer is set from the start and the optional inside is empty, so "not loaded" is
// tested on the optional and not on the pointer.
ExecuTorchEngine::ExecuTorchEngine()
    : loaded_model_(std::make_unique<std::optional<LoadedModel>>()) {}

ExecuTorchEngine::~ExecuTorchEngine() = default;

void ExecuTorchEngine::cancelTranscription() { offline_cancels_.cancelOne(); }

// Takes no lock: the caller must hold the engine mutex while it uses the pointer. Null means that
// nothing is loaded or that the model is of the other kind.
ParakeetLoadedModel* ExecuTorchEngine::parakeet() {
  if (!loaded_model_->has_value()) return nullptr;
  return std::get_if<ParakeetLoadedModel>(&**loaded_model_);
}

std::pair<Result, ParakeetModelMetadata> ExecuTorchEngine::getParakeetModelMetadata() const {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (!loaded_model_->has_value()) {
    return {Result(1, "Parakeet getModelMetadata failed: model not loaded"), {}};
  }
  const auto* model = std::get_if<ParakeetLoadedModel>(&**loaded_model_);
  if (model == nullptr) {
    return {Result(1, "Parakeet getModelMetadata failed: loaded model is not Parakeet"), {}};
  }
  // Copied out under the lock, so the result stays valid if the model is replaced later.
  return {Result(0, ""), *model->metadata};
}

std::unique_ptr<StreamingTranscriptionSession>
ExecuTorchEngine::createStreamingTranscriptionSession(StreamingTranscriptionSessionConfig config,
                                                      StreamingTranscriptionCallback callback) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  if (!loaded_model_->has_value()) {
    throw std::runtime_error("ExecuTorchEngine streaming transcription failed: model not loaded");
  }
  // A variant can lose its value when an assignment to it throws. Without this check, std::get
  // below would throw std::bad_variant_access in place of this message.
  if ((*loaded_model_)->valueless_by_exception()) {
    throw std::runtime_error(
        "ExecuTorchEngine streaming transcription failed: unsupported loaded model state");
  }
  if (std::holds_alternative<ParakeetLoadedModel>(**loaded_model_)) {
    throw std::runtime_error(
        "ExecuTorchEngine direct streaming transcription sessions are not supported for Parakeet");
  }
  // The session shares the runner and does not come back to this engine.
  return std::get<VoxtralRealtimeLoadedModel>(**loaded_model_)
      .createStreamingTranscriptionSession(config, std::move(callback));
}

std::unique_ptr<TranscriptionTicket> ExecuTorchEngine::requestTranscription() {
  return std::make_unique<TranscriptionTicket>(offline_cancels_);
}

Result ExecuTorchEngine::transcribe(const InternalAudioData& audio,
                                    const InternalTranscribeParams& params,
                                    InternalSegmentCallback on_segment,
                                    TranscriptionProgressCallback on_progress) {
  // The null ticket makes transcribeRequested join the queue itself.
  return transcribeRequested(nullptr, audio, params, std::move(on_segment), std::move(on_progress));
}

Result ExecuTorchEngine::transcribeRequested(std::unique_ptr<TranscriptionTicket> ticket,
                                             const InternalAudioData& audio,
                                             const InternalTranscribeParams& params,
                                             InternalSegmentCallback on_segment,
                                             TranscriptionProgressCallback on_progress) {
  // Asked for at the latest now, before waiting for the mutex: while a stream's model call holds
  // the engine, a cancel reaches the oldest transcription waiting behind it, which stops once it
  // runs.
  if (ticket == nullptr) ticket = requestTranscription();
  std::lock_guard<std::mutex> lock(engine_mutex_);
  // From here a cancel prefers this ticket to older ones still waiting. A stop set during the wait
  // is kept in the flag and seen through check().
  ticket->hold();
  return transcribeImpl(audio, params, std::move(on_segment), std::move(on_progress),
                        ticket->check());
}

Result ExecuTorchEngine::transcribeForStream(const InternalAudioData& audio,
                                             const InternalTranscribeParams& params,
                                             InternalSegmentCallback on_segment,
                                             TranscriptionProgressCallback on_progress) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return transcribeImpl(audio, params, std::move(on_segment), std::move(on_progress),
                        CancelCheck());
}

ParakeetStepResult ExecuTorchEngine::parakeetTranscribeStep(const ParakeetStepInput& input) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  return parakeetTranscribeStepImpl(input, CancelCheck());
}

}  // namespace vocarin
