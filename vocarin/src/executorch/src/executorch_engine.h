#pragma once

// The model engine of libvocarin: one loaded model (a Parakeet TDT program with its tokenizer
// and metadata, or a Voxtral Realtime runner) behind the offline and streaming interfaces.
//
// Locking: `engine_mutex_` is the only lock and is never taken twice on one thread; it is held
// for the whole of load (warm-up included), transcribe, parakeetTranscribeStep,
// getParakeetModelMetadata and createStreamingTranscriptionSession. cancelTranscription never
// waits for it: it stops one offline transcription, the one holding the engine or else the
// oldest one waiting for it (see OfflineCancels, whose leaf lock it takes for a moment).

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "cancel_check.h"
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
  std::unique_ptr<TranscriptionTicket> requestTranscription() override;
  Result transcribeRequested(std::unique_ptr<TranscriptionTicket> ticket,
                             const InternalAudioData& audio, const InternalTranscribeParams& params,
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
  // The step's body; the caller holds the engine mutex. Holds the engine as a transcription a
  // cancel can stop.
  ParakeetStepResult parakeetTranscribeStepImpl(const ParakeetStepInput& input);
  // The same, stopping early when `cancel` fires.
  ParakeetStepResult parakeetTranscribeStepImpl(const ParakeetStepInput& input, CancelCheck cancel);

  // Code 0 and the loaded Parakeet model's metadata, or code 1 and zeros. Never throws.
  std::pair<Result, ParakeetModelMetadata> getParakeetModelMetadata() const;

  // The transcription's body; the caller holds the engine mutex (the warm-up of a load). Holds
  // the engine as a transcription a cancel can stop.
  Result transcribeImpl(const InternalAudioData& audio, const InternalTranscribeParams& params,
                        InternalSegmentCallback on_segment,
                        TranscriptionProgressCallback on_progress);

 private:
  // The body, stopping early when `cancel` fires (never, for the passes of live streams).
  Result transcribeImpl(const InternalAudioData& audio, const InternalTranscribeParams& params,
                        InternalSegmentCallback on_segment,
                        TranscriptionProgressCallback on_progress, CancelCheck cancel);
  // Loads a Parakeet bundle into `loaded_model_`; throws std::runtime_error with the reason.
  void loadParakeetTdtModel(const ParakeetTdtManifest& manifest);
  // One second of silence through the offline transcription; the caller holds the mutex.
  Result runWarmupTranscription();
  ParakeetLoadedModel* parakeet();

  // Kept in its own allocation so the engine object stays small and stable.
  std::unique_ptr<std::optional<LoadedModel>> loaded_model_;
  mutable std::mutex engine_mutex_;
  // The offline transcriptions asked for and not yet ended; the target of each cancel.
  OfflineCancels offline_cancels_;
};

}  // namespace vocarin
