#pragma once

// The model engine of libvocarin: one loaded model (a Parakeet TDT program with its tokenizer
// and metadata, or a Voxtral Realtime runner) behind the offline and streaming interfaces.
//
// Locking: `engine_mutex_` is the only lock and is never taken twice on one thread; it is held
// for the whole of load (warm-up included), transcribe, parakeetTranscribeStep,
// getParakeetModelMetadata and createStreamingTranscriptionSession. cancelTranscription takes
// no lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "engine_records.h"
#include "executorch/extension/module/module.h"
#include "model_bundle.h"
#include "non_streaming_asr_engine.h"
#include "parakeet_records.h"
#include "pytorch/tokenizers/tokenizer.h"
#include "streaming_transcription_engine.h"
#include "voxtral_realtime/voxtral_realtime_streaming_transcription_session.h"

namespace vocarin {

struct ParakeetLoadedModel {
  std::unique_ptr<executorch::extension::Module> module;
  std::unique_ptr<tokenizers::Tokenizer> tokenizer;
  std::unique_ptr<ParakeetModelMetadata> metadata;
};

using LoadedModel = std::variant<ParakeetLoadedModel, VoxtralRealtimeLoadedModel>;

class ExecuTorchEngine final : public NonStreamingAsrEngine, public StreamingTranscriptionEngine {
 public:
  ExecuTorchEngine();
  // Frees the model without locking: the owner destroys the engine only when no call runs.
  ~ExecuTorchEngine() override;
  ExecuTorchEngine(const ExecuTorchEngine&) = delete;
  ExecuTorchEngine& operator=(const ExecuTorchEngine&) = delete;

  Result load(const LoadParams& params) override;
  Result transcribe(const InternalAudioData& audio, const InternalTranscribeParams& params,
                    InternalSegmentCallback on_segment,
                    TranscriptionProgressCallback on_progress) override;
  void cancelTranscription() override;
  Result transcribeForStream(const InternalAudioData& audio, const InternalTranscribeParams& params,
                             InternalSegmentCallback on_segment,
                             TranscriptionProgressCallback on_progress) override;
  std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig config, StreamingTranscriptionCallback callback) override;

  // One windowed transducer step of a live stream on the loaded Parakeet model (locks the
  // engine). Like transcribeForStream it ignores cancelTranscription.
  ParakeetStepResult parakeetTranscribeStep(const ParakeetStepInput& input);
  // The step's body; the caller holds the engine mutex. Stops early when the engine's cancel
  // flag is set.
  ParakeetStepResult parakeetTranscribeStepImpl(const ParakeetStepInput& input);

  // Code 0 and the loaded Parakeet model's metadata, or code 1 and zeros. Never throws.
  std::pair<Result, ParakeetModelMetadata> getParakeetModelMetadata() const;

  // The transcription's body; the caller holds the engine mutex. Clears the cancel flag, then
  // stops early when it is set again.
  Result transcribeImpl(const InternalAudioData& audio, const InternalTranscribeParams& params,
                        InternalSegmentCallback on_segment,
                        TranscriptionProgressCallback on_progress);

 private:
  // The bodies with the flag to honour, which is cleared first; null for stream calls, which
  // neither stop at a cancel nor clear one meant for an offline transcription.
  Result transcribeImpl(const InternalAudioData& audio, const InternalTranscribeParams& params,
                        InternalSegmentCallback on_segment,
                        TranscriptionProgressCallback on_progress, std::atomic<bool>* cancel);
  ParakeetStepResult parakeetTranscribeStepImpl(const ParakeetStepInput& input,
                                                const std::atomic<bool>* cancel);
  // Loads a Parakeet bundle into `loaded_model_`; throws std::runtime_error with the reason.
  void loadParakeetTdtModel(const ParakeetTdtManifest& manifest);
  // One second of silence through the offline transcription; the caller holds the mutex.
  Result runWarmupTranscription();
  ParakeetLoadedModel* parakeet();

  // Kept in its own allocation so the engine object stays small and stable.
  std::unique_ptr<std::optional<LoadedModel>> loaded_model_;
  mutable std::mutex engine_mutex_;
  std::atomic<bool> cancel_requested_{false};
};

}  // namespace vocarin
