#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "silero_vad_model.h"
#include "streaming_vad_engine.h"
#include "streaming_vad_segmenter.h"

namespace vocarin {

// Stable sort of events by stream position (audio: its first sample; start and end: their
// sample); events at one position keep their order.
void sortStreamingVadEvents(std::vector<std::unique_ptr<StreamingVadEvent>>& events);

// The Silero voice-activity stage: cuts stream audio into 512-sample frames, scores each with
// the model, lets the segmenter decide, and emits the kept audio and the speech markers,
// sorted by stream position, during addAudioChunk and finish. No locks: one thread at a time.
class ExecuTorchStreamingVadEngine : public StreamingVadEngine {
 public:
  ExecuTorchStreamingVadEngine() = default;
  ~ExecuTorchStreamingVadEngine() override;

  // Replaces the model; after a failure no model is loaded. The stream is not initialised.
  Result load(const StreamingVadParams& params) override;
  // Starts a stream with the tuning of `params` (the model is not reloaded).
  Result initStream(const StreamingVadParams& params) override;
  Result addAudioChunk(std::unique_ptr<OwnedInternalStreamAudioChunk> chunk) override;
  // Mode 0 discards everything pending; any other mode scores the rest (a last partial frame
  // zero-padded), closes an open segment and emits. Either way the stream ends.
  Result finish(FinishMode mode) override;

  // For tests: the segmenter parameters of the initialised stream.
  const std::optional<StreamingVadSegmenterParams>& segmenterParams() const { return params_; }
  size_t pendingSampleCount() const { return pending_.size() - static_cast<size_t>(consumed_); }

 private:
  // A frame's samples as the actions see them; null when there are none (at the end).
  struct FrameSamples {
    const float* data = nullptr;
    int64_t count = 0;
  };

  Result resetStreamState();
  Result processFrame(const float* samples, int64_t count, int64_t stream_start);
  Result processWholeFrames();
  Result applyActions(const std::vector<SegmenterAction>& actions, FrameSamples frame);
  void appendSpeechAudio(int64_t position, const float* samples, size_t count);
  void emitGathered();
  StreamingVadSegmenterStreamLimits limits() const { return {stream_start_, ingested_end_}; }

  std::unique_ptr<SileroExecuTorchVadModel> model_;
  int64_t sample_rate_ = 0;
  int64_t window_size_ = 0;
  VadTuningDefaults tuning_ = SileroExecuTorchVadModel::tuningDefaults();
  std::optional<StreamingVadSegmenterParams> params_;  // present: the stream is initialised
  std::vector<float> pending_;
  int64_t consumed_ = 0;
  std::optional<int64_t> pending_base_;
  std::optional<int64_t> stream_start_;
  std::optional<int64_t> ingested_end_;
  StreamingVadSegmenter segmenter_;
  std::vector<float> preroll_;
  std::vector<float> candidate_;
  std::optional<int64_t> candidate_start_;
  std::vector<float> silence_;
  std::optional<int64_t> silence_start_;
  std::vector<SpeechAudioEvent> pieces_;                     // kept audio of this call
  std::vector<std::unique_ptr<StreamingVadEvent>> markers_;  // start and end events of this call
};

}  // namespace vocarin
