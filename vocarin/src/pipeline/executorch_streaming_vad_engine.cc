/*
 * Cuts a live stream down to its speech, emitting marker events and audio pieces that carry their
 * positions in the stream. Chunks collect in `pending_` and are scored in windows; the segmenter
 * turns each score into actions, and applyActions carries those out on the held candidate, silence
 * and output audio. Events are gathered during a call and emitted in stream order once all of its
 * frames have succeeded. The order of use is load, initStream, any number of addAudioChunk and
 * then finish, after which initStream is needed again.
 */
#include "executorch_streaming_vad_engine.h"

#include <algorithm>
#include <string>

namespace vocarin {

namespace {

// The sort key: a piece of audio counts from its first sample, a marker from the sample it names.
int64_t eventPosition(const StreamingVadEvent& event) {
  if (const auto* audio = std::get_if<SpeechAudioEvent>(&event)) return audio->stream_start_sample;
  if (const auto* start = std::get_if<SpeechStartEvent>(&event)) return start->stream_sample;
  return std::get<SpeechEndEvent>(event).stream_sample;
}

// Pending audio is compacted once this much of it has been framed (and more than half).
constexpr int64_t kCompactAfter = 8192;

}  // namespace

void sortStreamingVadEvents(std::vector<std::unique_ptr<StreamingVadEvent>>& events) {
  // Stability matters for ties. emitGathered lists markers before audio, so a speech start stays
  // ahead of the audio that begins at the same sample.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
    return eventPosition(*a) < eventPosition(*b);
  });
}

ExecuTorchStreamingVadEngine::~ExecuTorchStreamingVadEngine() = default;

Result ExecuTorchStreamingVadEngine::load(const StreamingVadParams& params) {
  if (params.model_path.empty()) return Result(1, "VAD model_path must not be empty");
  // The previous model is gone before the new one is tried, so after a failed load there is no
  // earlier model to fall back on.
  model_ = std::make_unique<SileroExecuTorchVadModel>();
  Result loaded = model_->load(params.model_path);
  if (loaded.code != 0) return loaded;
  const SileroVadModelConfig config = model_->modelConfig();
  sample_rate_ = config.sample_rate;
  window_size_ = config.window_size;
  tuning_ = SileroExecuTorchVadModel::tuningDefaults();
  // The reset also leaves `params_` empty, so audio is refused until initStream has been called.
  return resetStreamState();
}

Result ExecuTorchStreamingVadEngine::initStream(const StreamingVadParams& params) {
  // Comes first because it clears `params_`, which is set again only at the end, once every value
  // has been derived.
  Result reset = resetStreamState();
  if (reset.code != 0) return reset;
  StreamingVadSegmenterParams p;
  p.speech_threshold = params.speech_threshold.value_or(tuning_.speech_threshold);
  // Without an explicit value the lower threshold follows the upper one at a fixed distance, down
  // to a floor. If the distance were 0.15 and the floor 0.01, 0.5 would give 0.35 and 0.1 would
  // give 0.01.
  p.negative_threshold = params.negative_threshold.value_or(std::max(
      p.speech_threshold - tuning_.negative_threshold_offset, tuning_.min_negative_threshold));
  auto samples = [this](std::optional<int32_t> ms, int32_t fallback) -> int64_t {
    const int64_t d = ms.value_or(fallback);
    // At 16000 Hz, 80 ms become 1280 samples. Zero and negative durations both become 0.
    return d < 1 ? 0 : sample_rate_ * d / 1000;
  };
  p.min_speech_samples = samples(params.min_speech_duration_ms, tuning_.min_speech_duration_ms);
  p.min_silence_samples = samples(params.min_silence_duration_ms, tuning_.min_silence_duration_ms);
  p.speech_pad_samples = samples(params.speech_pad_ms, tuning_.speech_pad_ms);
  p.max_step_samples = window_size_;
  params_ = p;
  return Result(0, "");
}

Result ExecuTorchStreamingVadEngine::addAudioChunk(
    std::unique_ptr<OwnedInternalStreamAudioChunk> chunk) {
  if (!model_ || !model_->isLoaded()) return Result(1, "VAD model not loaded");
  if (!params_) return Result(1, "VAD stream not initialized");
  if (!chunk) return Result(1, "Null audio chunk");
  if (chunk->samples.empty()) return Result(0, "");
  if (chunk->sample_rate != sample_rate_) {
    return Result(1, "ExecuTorchStreamingVadEngine requires " + std::to_string(sample_rate_) +
                         "Hz PCM audio");
  }
  const int64_t count = static_cast<int64_t>(chunk->samples.size());
  // `pending_` still includes the samples already framed, so base plus size is the end of
  // everything received. With base 0 and 1000 samples held, the next chunk must start at 1000. The
  // first chunk may start anywhere.
  if (pending_base_ &&
      chunk->stream_start_sample != *pending_base_ + static_cast<int64_t>(pending_.size())) {
    return Result(1, "Non-contiguous stream_start_sample in VAD stream");
  }
  if (!stream_start_) stream_start_ = chunk->stream_start_sample;
  if (!pending_base_) pending_base_ = chunk->stream_start_sample;
  pending_.insert(pending_.end(), chunk->samples.begin(), chunk->samples.end());
  ingested_end_ = chunk->stream_start_sample + count;

  // A call that failed midway may have left events gathered. They are dropped here and not emitted
  // with the new ones.
  pieces_.clear();
  markers_.clear();
  Result processed = processWholeFrames();
  if (processed.code != 0) return processed;
  emitGathered();
  return Result(0, "");
}

Result ExecuTorchStreamingVadEngine::finish(FinishMode mode) {
  if (!model_ || !model_->isLoaded()) return Result(1, "VAD model not loaded");
  if (!params_) return Result(1, "VAD stream not initialized");
  // A hard stop drops the unframed rest and any open speech without emitting an event for them.
  if (mode == FinishMode::HardStop) return resetStreamState();

  pieces_.clear();
  markers_.clear();
  Result processed = processWholeFrames();
  if (processed.code != 0) return processed;
  const int64_t rest = static_cast<int64_t>(pending_.size()) - consumed_;
  if (rest > 0 && pending_base_) {
    // The last partial frame is scored zero-padded but counts only its real samples.
    std::vector<float> frame(static_cast<size_t>(window_size_), 0.0f);
    std::copy(pending_.begin() + consumed_, pending_.end(), frame.begin());
    // The frame is a full window long because the model reads a whole window; `rest` tells the
    // segmenter how much of it is real.
    Result last = processFrame(frame.data(), rest, *pending_base_ + consumed_);
    if (last.code != 0) return last;
    consumed_ += rest;
  }
  SegmenterStepResult closing = segmenter_.finishStream(*params_, limits());
  // No new frame belongs to the closing actions, so they may use only audio already held;
  // applyActions refuses one that needs frame samples.
  Result applied = applyActions(closing.actions, FrameSamples{});
  if (applied.code != 0) return applied;
  emitGathered();
  // Reached only on success. A failure above returns with the stream's state still in place.
  return resetStreamState();
}

Result ExecuTorchStreamingVadEngine::resetStreamState() {
  if (!model_ || !model_->isLoaded()) return Result(1, "VAD model not loaded");
  // The model is reset before anything is cleared, so if it fails the stream's own state is
  // unchanged.
  Result reset = model_->reset();
  if (reset.code != 0) return reset;
  pending_.clear();
  consumed_ = 0;
  pending_base_.reset();
  stream_start_.reset();
  ingested_end_.reset();
  segmenter_.resetStream();
  preroll_.clear();
  candidate_.clear();
  candidate_start_.reset();
  silence_.clear();
  silence_start_.reset();
  pieces_.clear();
  markers_.clear();
  params_.reset();
  return Result(0, "");
}

Result ExecuTorchStreamingVadEngine::processWholeFrames() {
  // With a window of 512, 1000 pending samples give one frame and leave 488 for the next chunk.
  // `consumed_` advances only after a frame has succeeded.
  while (static_cast<int64_t>(pending_.size()) - consumed_ >= window_size_) {
    Result frame =
        processFrame(pending_.data() + consumed_, window_size_, *pending_base_ + consumed_);
    if (frame.code != 0) return frame;
    consumed_ += window_size_;
    if (consumed_ >= kCompactAfter && consumed_ > static_cast<int64_t>(pending_.size()) / 2) {
      // The base moves up by what is erased, so base plus `consumed_` names the same stream sample
      // as before. With base 0, 8192 consumed and 9000 held, 808 samples remain at base 8192.
      // Waiting until more than half is consumed means that each erase moves fewer samples than it
      // removes.
      pending_.erase(pending_.begin(), pending_.begin() + consumed_);
      *pending_base_ += consumed_;
      consumed_ = 0;
    }
  }
  return Result(0, "");
}

Result ExecuTorchStreamingVadEngine::processFrame(const float* samples, int64_t count,
                                                  int64_t stream_start) {
  // Reads a whole window whatever `count` says, so `samples` must point to at least that many.
  const auto [scored, probability] = model_->scoreFrame(samples, static_cast<size_t>(window_size_));
  if (scored.code != 0) return scored;
  StreamingVadSegmenterFrame frame;
  frame.start_sample = stream_start;
  frame.sample_count = static_cast<uint64_t>(count);
  frame.speech_probability = probability;
  frame.preroll_samples = static_cast<int64_t>(preroll_.size());
  SegmenterStepResult step = segmenter_.stepFrame(frame, *params_, limits());
  Result applied = applyActions(step.actions, FrameSamples{samples, count});
  if (applied.code != 0) return applied;
  // Added only after the actions have run. Earlier, a candidate starting in this frame would take
  // the frame's samples twice, once as pre-roll and once as its own.
  preroll_.insert(preroll_.end(), samples, samples + count);
  const size_t keep = static_cast<size_t>(std::max<int64_t>(params_->speech_pad_samples, 0));
  // Keeps the newest samples, as many as the padding can use: with padding 1280 and frames of 512,
  // the third frame brings 1536 and the oldest 256 go.
  if (preroll_.size() > keep) preroll_.erase(preroll_.begin(), preroll_.end() - keep);
  return Result(0, "");
}

Result ExecuTorchStreamingVadEngine::applyActions(const std::vector<SegmenterAction>& actions,
                                                  FrameSamples frame) {
  // The frame's samples [skip, skip + count), clipped to the frame.
  auto part = [&frame](int64_t skip, int64_t count) {
    // For a frame of 512, skip 500 and count 100 give the last 12 samples; a skip of 512 or more
    // gives an empty range.
    const int64_t from = std::clamp<int64_t>(skip, 0, frame.count);
    const int64_t n = std::clamp<int64_t>(count, 0, frame.count - from);
    return std::pair<const float*, size_t>{frame.data + from, static_cast<size_t>(n)};
  };
  auto append = [](std::vector<float>& to, std::pair<const float*, size_t> p) {
    to.insert(to.end(), p.first, p.first + p.second);
  };
  for (const SegmenterAction& action : actions) {
    // The four kinds excluded here work on audio already held. The rest read the current frame,
    // which is absent when the stream is being closed.
    const bool needs_frame = !std::holds_alternative<ConfirmSpeechAction>(action) &&
                             !std::holds_alternative<FlushPendingSilenceAction>(action) &&
                             !std::holds_alternative<EndSpeechAction>(action) &&
                             !std::holds_alternative<DropSegmentAction>(action);
    if (needs_frame && frame.data == nullptr) {
      return Result(1, "Segmenter action requires frame samples");
    }
    if (const auto* a = std::get_if<StartSpeechCandidateAction>(&action)) {
      candidate_.clear();
      candidate_start_ = a->segment_start;
      // Takes the end of the pre-roll, the samples directly before this frame, and no more than
      // are held.
      const size_t pre =
          std::min(preroll_.size(), static_cast<size_t>(std::max<int64_t>(a->preroll_count, 0)));
      candidate_.insert(candidate_.end(), preroll_.end() - static_cast<std::ptrdiff_t>(pre),
                        preroll_.end());
      append(candidate_, part(a->skip, a->count));
    } else if (const auto* a = std::get_if<AppendSpeechCandidateFrameAction>(&action)) {
      if (candidate_start_) append(candidate_, part(a->skip, a->count));
    } else if (const auto* a = std::get_if<ConfirmSpeechAction>(&action)) {
      // The candidate's audio was held back until now and goes out in one piece. A candidate
      // dropped earlier leaves no trace in the output.
      markers_.push_back(std::make_unique<StreamingVadEvent>(SpeechStartEvent{a->segment_start}));
      appendSpeechAudio(candidate_start_.value_or(a->segment_start), candidate_.data(),
                        candidate_.size());
      candidate_.clear();
      candidate_start_.reset();
    } else if (const auto* a = std::get_if<AppendSpeechToOutputAction>(&action)) {
      const auto p = part(a->skip, a->count);
      appendSpeechAudio(a->start_sample, p.first, p.second);
    } else if (const auto* a = std::get_if<BeginPendingSilenceAction>(&action)) {
      // Silence is kept apart because it may turn out to be a pause within the speech or its end;
      // a later flush, end or drop decides.
      silence_.clear();
      silence_start_ = a->start_sample;
      append(silence_, part(a->skip, a->count));
    } else if (const auto* a = std::get_if<AppendPendingSilenceFrameAction>(&action)) {
      if (silence_start_) append(silence_, part(a->skip, a->count));
    } else if (const auto* a = std::get_if<FlushPendingSilenceAction>(&action)) {
      if (silence_start_ || !silence_.empty()) {
        const int64_t position = silence_start_.value_or(a->silence_start);
        // A pause inside confirmed speech goes to the output at its own position. Otherwise it
        // joins the candidate, which is opened at the start of the silence if there is none.
        if (a->to_output) {
          appendSpeechAudio(position, silence_.data(), silence_.size());
        } else {
          if (!candidate_start_) candidate_start_ = position;
          candidate_.insert(candidate_.end(), silence_.begin(), silence_.end());
        }
        silence_.clear();
        silence_start_.reset();
      }
    } else if (const auto* a = std::get_if<EndSpeechAction>(&action)) {
      // Only the first `tail_count` samples of the silence are kept, as padding after the speech;
      // the rest is discarded with the buffers below.
      const size_t tail =
          std::min(silence_.size(), static_cast<size_t>(std::max<int64_t>(a->tail_count, 0)));
      appendSpeechAudio(a->speech_end_sample, silence_.data(), tail);
      markers_.push_back(std::make_unique<StreamingVadEvent>(SpeechEndEvent{a->end_sample}));
      candidate_.clear();
      candidate_start_.reset();
      silence_.clear();
      silence_start_.reset();
    } else {  // DropSegmentAction
      candidate_.clear();
      candidate_start_.reset();
      silence_.clear();
      silence_start_.reset();
    }
  }
  return Result(0, "");
}

void ExecuTorchStreamingVadEngine::appendSpeechAudio(int64_t position, const float* samples,
                                                     size_t count) {
  if (count == 0) return;
  if (!pieces_.empty()) {
    SpeechAudioEvent& last = pieces_.back();
    // A piece of 512 samples at 0 is extended by audio at 512, while audio at 47872 after a piece
    // ending at 17664 starts a new one. Each event therefore covers an unbroken stretch of the
    // stream.
    if (last.stream_start_sample + static_cast<int64_t>(last.samples.size()) == position) {
      last.samples.insert(last.samples.end(), samples, samples + count);
      return;
    }
  }
  pieces_.push_back(SpeechAudioEvent{std::vector<float>(samples, samples + count),
                                     static_cast<int32_t>(sample_rate_), position});
}

void ExecuTorchStreamingVadEngine::emitGathered() {
  std::vector<std::unique_ptr<StreamingVadEvent>> events = std::move(markers_);
  // A moved-from vector has no specified content, so it is emptied explicitly before the next call
  // gathers into it.
  markers_.clear();
  for (SpeechAudioEvent& piece : pieces_) {
    events.push_back(std::make_unique<StreamingVadEvent>(std::move(piece)));
  }
  pieces_.clear();
  sortStreamingVadEvents(events);
  for (auto& event : events) emitOutputEvent(std::move(event));
}

}  // namespace vocarin
