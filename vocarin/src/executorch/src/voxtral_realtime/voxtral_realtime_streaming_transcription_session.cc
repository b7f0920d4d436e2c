/*
 * Turns a resolved Voxtral Realtime bundle into a warmed-up shared runner and wraps that runner's
 * streaming sessions for the engine. Audio goes from addAudioChunk into the upstream session,
 * whose decoded pieces come back through a lambda to emitDecodedPiece, which filters them before
 * the engine's callback. finish closes the stream, and from then on finished_ refuses audio. Both
 * calls check the decoder's position limit, so lost audio surfaces as an error and not as a short
 * transcript.
 */
#include "voxtral_realtime/voxtral_realtime_streaming_transcription_session.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "executorch/runtime/platform/log.h"

namespace vocarin {

namespace {

constexpr int32_t kSampleRateHz = 16000;

std::runtime_error makeRuntimeError(const std::string& detail) {
  return std::runtime_error("Voxtral direct streaming session failed: " + detail);
}

}  // namespace

VoxtralRealtimeLoadedModel loadVoxtralRealtimeModel(const ResolvedExecuTorchBundle& bundle) {
  if (bundle.model_type != ExecuTorchModelType::VoxtralRealtime) {
    throw std::runtime_error("Expected a voxtral_realtime bundle when loading Voxtral Realtime");
  }
  // The model type and the manifest variant are separate fields that can disagree, so a matching
  // type alone does not prove which manifest is held.
  const auto* manifest = std::get_if<VoxtralRealtimeManifest>(&bundle.manifest);
  if (manifest == nullptr) {
    throw std::runtime_error("Resolved voxtral_realtime bundle had an unexpected manifest payload");
  }
  VoxtralRealtimeBundleArtifacts artifacts{
      manifest->model_pte.string(), manifest->preprocessor_pte.string(),
      manifest->tokenizer.string(),
      manifest->data_path ? std::optional<std::string>(manifest->data_path->string())
                          : std::nullopt};
  auto runner = std::make_shared<voxtral_realtime::VoxtralRealtimeRunner>(
      artifacts.model_pte, artifacts.tokenizer, artifacts.preprocessor_pte,
      artifacts.data_path.value_or(""), /*warmup=*/true);
  // This can only be asked of a constructed runner, so a refused program has already been through
  // its warm-up; the throw releases the runner.
  if (!runner->is_streaming()) {
    throw std::runtime_error(
        "Voxtral Realtime bundle load failed: model was not exported with streaming support");
  }
  return VoxtralRealtimeLoadedModel{std::move(artifacts), std::move(runner)};
}

std::unique_ptr<StreamingTranscriptionSession>
VoxtralRealtimeLoadedModel::createStreamingTranscriptionSession(
    StreamingTranscriptionSessionConfig, StreamingTranscriptionCallback callback) const {
  if (!runner) {
    throw std::runtime_error(
        "Voxtral Realtime direct streaming session creation failed: runner is null");
  }
  if (!callback) {
    throw std::runtime_error(
        "Voxtral Realtime direct streaming session creation failed: callback is null");
  }
  // The runner is copied, not moved, so the model keeps its reference and can create further
  // sessions.
  return std::make_unique<VoxtralRealtimeStreamingTranscriptionSession>(runner,
                                                                        std::move(callback));
}

VoxtralRealtimeStreamingTranscriptionSession::VoxtralRealtimeStreamingTranscriptionSession(
    std::shared_ptr<voxtral_realtime::VoxtralRealtimeRunner> runner,
    StreamingTranscriptionCallback callback)
    : runner_(std::move(runner)), callback_(std::move(callback)) {
  // The checks read the members because the parameters have already been moved from.
  if (!runner_) throw makeRuntimeError("runner is null");
  if (!callback_) throw makeRuntimeError("transcription callback is null");
  // The lambda captures this, so the upstream session must not outlive this object.
  upstream_session_ = runner_->create_streaming_session(
      voxtral_realtime::StreamingTranscribeConfig{},
      [this](const std::string& piece) { emitDecodedPiece(piece); });
  if (!upstream_session_)
    throw makeRuntimeError("upstream streaming session creation returned null");
}

// The callback goes first, then the runner's session, then the runner reference.
VoxtralRealtimeStreamingTranscriptionSession::~VoxtralRealtimeStreamingTranscriptionSession() {
  callback_ = nullptr;
  upstream_session_.reset();
}

void VoxtralRealtimeStreamingTranscriptionSession::addAudioChunk(
    const StreamingTranscriptionAudioChunk& chunk) {
  // Tested first because finish() also empties upstream_session_, and the caller should hear that
  // the stream was finished.
  if (finished_) throw makeRuntimeError("cannot add audio after finish()");
  if (!upstream_session_) throw makeRuntimeError("upstream streaming session is not initialized");
  if (chunk.data == nullptr || chunk.sample_count == 0) {
    throw makeRuntimeError("empty audio chunk received");
  }
  // Nothing here resamples: a 48000 Hz chunk is refused before any sample reaches the runner,
  // leaving the stream as it was.
  if (chunk.sample_rate_hz != kSampleRateHz) {
    throw makeRuntimeError("expected sample_rate_hz=" + std::to_string(kSampleRateHz) +
                           " Hz, got " + std::to_string(chunk.sample_rate_hz) + " Hz");
  }
  upstream_session_->feed_audio(chunk.data, static_cast<int64_t>(chunk.sample_count));
  // The model answers each step some steps late: once its last position is used, the audio of
  // the steps not yet answered, and all audio after, goes untranscribed.
  if (upstream_session_->at_position_limit()) throw positionLimitError();
}

std::runtime_error VoxtralRealtimeStreamingTranscriptionSession::positionLimitError() const {
  return makeRuntimeError("the decoder reached its limit of " +
                          std::to_string(runner_->max_seq_len()) +
                          " positions; later audio cannot be transcribed");
}

void VoxtralRealtimeStreamingTranscriptionSession::finish(const StreamFinishParams& params) {
  // A repeated finish returns before the mode is looked at, so it neither flushes nor logs.
  if (finished_) return;
  if (upstream_session_) {
    if (params.mode == FinishMode::Flush) {
      // A throw leaves the session open. A flush whose last step takes the last position has
      // lost nothing.
      if (upstream_session_->at_position_limit()) throw positionLimitError();
      upstream_session_->flush();
      // With 10 positions and a delay of six steps, flushing "abcd" takes exactly the last
      // position and succeeds, while "abcde" needs an eleventh, so it delivers "abcd" and then
      // throws.
      if (upstream_session_->position_limit_refused_a_step()) throw positionLimitError();
    } else {
      ET_LOG(Info,
             "Warning: Voxtral direct streaming hard finish requested; closing session without "
             "flush. True hard-stop semantics are not available.");
    }
    upstream_session_.reset();
  }
  // Set last, so that after a failed flush the owner can still call finish again, for example with
  // a hard stop.
  finished_ = true;
}

void VoxtralRealtimeStreamingTranscriptionSession::emitDecodedPiece(
    const std::string& piece) const {
  // Must come first, since front() and back() are undefined on an empty string.
  if (piece.empty()) return;
  // Both ends must match: "[x]" and "[]" are dropped, while "x]", " [x]" and "a[b]" pass.
  if (piece.front() == '[' && piece.back() == ']' && piece.size() >= 2) return;
  if (piece == "</s>") return;
  callback_(StreamingTranscriptionCallbackData{piece});
}

}  // namespace vocarin
