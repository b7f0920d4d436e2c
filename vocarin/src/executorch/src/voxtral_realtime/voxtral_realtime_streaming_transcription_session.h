#pragma once

// The engine-facing layer over the Voxtral Realtime runner: loading a resolved bundle into a
// model that hands out native streaming sessions, and the session that checks audio chunks,
// feeds the runner's stream and reports the decoded text pieces that carry text.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine_records.h"
#include "model_bundle.h"
#include "streaming_transcription_engine.h"
#include "voxtral_realtime/voxtral_realtime_runner.h"

namespace vocarin {

// The resolved artifact paths of a Voxtral Realtime bundle.
struct VoxtralRealtimeBundleArtifacts {
  std::string model_pte;
  std::string preprocessor_pte;
  std::string tokenizer;
  std::optional<std::string> data_path;
};

// The engine's loaded Voxtral Realtime model. Sessions share the runner, so they keep working
// after the engine drops or replaces this model.
struct VoxtralRealtimeLoadedModel {
  VoxtralRealtimeBundleArtifacts artifacts;
  std::shared_ptr<voxtral_realtime::VoxtralRealtimeRunner> runner;

  // Throws std::runtime_error without a runner or with an empty callback.
  std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig config, StreamingTranscriptionCallback callback) const;
};

// Builds and warms up the runner of a resolved voxtral_realtime bundle; refuses a program that
// was not exported for streaming. Throws std::runtime_error.
VoxtralRealtimeLoadedModel loadVoxtralRealtimeModel(const ResolvedExecuTorchBundle& bundle);

// One native stream over the runner's streaming session. Not thread-safe: one thread at a
// time; pieces reach the callback on the thread of the call that decoded them.
class VoxtralRealtimeStreamingTranscriptionSession final : public StreamingTranscriptionSession {
 public:
  // Throws std::runtime_error ("Voxtral direct streaming session failed: ...").
  VoxtralRealtimeStreamingTranscriptionSession(
      std::shared_ptr<voxtral_realtime::VoxtralRealtimeRunner> runner,
      StreamingTranscriptionCallback callback);
  ~VoxtralRealtimeStreamingTranscriptionSession() override;

  // Once the runner's stream has run out of decoder positions with audio left to transcribe,
  // the call that ran out (and every later one) throws after delivering its pieces: the stream
  // cannot go on, and its owner must not take the silence that follows for a finished
  // transcript.
  void addAudioChunk(const StreamingTranscriptionAudioChunk& chunk) override;
  void finish(const StreamFinishParams& params) override;

 private:
  // "... the decoder reached its limit of {max_seq_len} positions; ...".
  std::runtime_error positionLimitError() const;

  // Reports a piece unless it is empty, bracketed ("[...]") or the end marker "</s>".
  void emitDecodedPiece(const std::string& piece) const;

  std::shared_ptr<voxtral_realtime::VoxtralRealtimeRunner> runner_;
  std::unique_ptr<voxtral_realtime::StreamingSession> upstream_session_;  // empty after finish
  StreamingTranscriptionCallback callback_;
  bool finished_ = false;
};

}  // namespace vocarin
