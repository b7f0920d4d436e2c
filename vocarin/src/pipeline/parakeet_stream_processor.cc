/*
 * Turns incoming PCM chunks into transcript outputs by sliding a window over one retained buffer
 * and running a model step for each new chunk of audio. Samples are appended as pending, moved
 * into the window once a step's worth has arrived, decoded with the decoder state of the previous
 * step, and trimmed once they lie before the window. The public class picks a step engine and
 * forwards to Impl, which holds the state machine, the buffer and the counters under one mutex.
 * Initialization happens on first use, and finish always leaves the processor ready for a new
 * stream.
 */
#include "parakeet_stream_processor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "encoder_frame_grid.h"
#include "executorch_engine.h"
#include "flat_audio_buffer.h"

namespace vocarin {

namespace {

// Code 0 means success; callers here test the code, so a failure may carry an empty message.
Result ok() { return Result(0, ""); }
Result failure(const std::string& message) { return Result(1, message); }

// Gives the concrete engine the step interface by plain forwarding. It keeps a reference and owns
// nothing, so the engine must outlive it.
class ExecuTorchStepEngine final : public ParakeetStepEngine {
 public:
  explicit ExecuTorchStepEngine(ExecuTorchEngine& engine) : engine_(engine) {}
  std::pair<Result, ParakeetModelMetadata> getParakeetModelMetadata() const override {
    return engine_.getParakeetModelMetadata();
  }
  ParakeetStepResult parakeetTranscribeStep(const ParakeetStepInput& input) override {
    return engine_.parakeetTranscribeStep(input);
  }

 private:
  ExecuTorchEngine& engine_;
};

int64_t elapsedMs(std::chrono::steady_clock::time_point begin,
                  std::chrono::steady_clock::time_point end) {
  // Whole milliseconds, rounded down: 1,999,999 ns gives 1.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count() / 1000000;
}

}  // namespace

class ParakeetStreamProcessor::Impl {
 public:
  using Output = std::function<void(std::unique_ptr<ProcessorOutput>)>;

  Impl(ParakeetStepEngine& engine, Output output, ParakeetProcessorParams params)
      : engine_(engine), output_(std::move(output)), params_(std::move(params)) {}

  // A missing, empty or wrong-rate chunk is refused without changing the state, so the stream can
  // go on. Errors from initialization or from a model step are latched instead, and later calls
  // return them until finish.
  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Failed) return storedFailure();
    if (!chunk || chunk->samples.empty()) return failure("Empty audio chunk received");
    if (chunk->sample_rate != kPcmSampleRate) {
      return failure("PCM sample rate must be " + std::to_string(kPcmSampleRate) + " Hz, got " +
                     std::to_string(chunk->sample_rate) + " Hz");
    }
    // Must come before the append: initialization replaces the whole session, audio buffer
    // included.
    Result ready = ensureInitialized();
    if (ready.code != 0) return transitionToFailed(ready);
    s_.flat_audio.append(chunk->samples.data(), chunk->samples.size());
    s_.total_received_samples += static_cast<int64_t>(chunk->samples.size());
    Result processed = processAvailableAudio(false);
    if (processed.code != 0) return transitionToFailed(processed);
    return ok();
  }

  // Every path resets the session, whether it succeeds or fails. With no audio received, a mode
  // other than 0 still checks the parameters and queries the model, then emits nothing.
  Result finish(const StreamFinishParams& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::Failed) {
      Result stored = storedFailure();
      resetToUninitialized();
      return stored;
    }
    if (static_cast<int32_t>(params.mode) == 0) {
      resetToUninitialized();
      return ok();
    }
    Result ready = ensureInitialized();
    if (ready.code != 0) {
      resetToUninitialized();
      return ready;
    }
    Result processed = processAvailableAudio(true);
    resetToUninitialized();
    return processed;
  }

 private:
  // ensureInitialized moves Uninitialized to Ready, addAudioChunk moves to Failed on a latched
  // error, and finish returns to Uninitialized from any of them.
  enum class State { Uninitialized, Ready, Failed };

  // Everything that belongs to one stream, so that assigning a fresh Session resets it. The *_flat
  // fields are offsets into the retained buffer and shift down when its front is trimmed; the
  // total_* fields count from the start of the stream and never shift.
  struct Session {
    int64_t sample_rate = 0;
    int64_t encoder_frame_samples = 0;
    double seconds_per_encoder_frame = 0.0;
    int64_t left_context_samples = 0, chunk_samples = 0, right_context_samples = 0;
    int64_t chunk_frames = 0;
    FlatAudioBuffer flat_audio{kPcmSampleRate};
    // The window is [window_start_flat, ingested_end_flat); samples from ingested_end_flat to the
    // end of the buffer are pending.
    int64_t window_start_flat = 0;
    int64_t ingested_end_flat = 0;
    int64_t total_ingested_samples = 0;
    int64_t total_received_samples = 0;
    // These three sum to the window's length, ingested_end_flat - window_start_flat. Any change to
    // one side must be matched on the other.
    int64_t window_left_samples = 0, window_chunk_samples = 0, window_right_samples = 0;
    int64_t last_prefill_received_samples = 0;
    // Last non-empty preview text, shown again when a later preview comes back empty.
    std::optional<std::string> last_prefill_text;
    // Empty until the first committed step succeeds, which also makes it the test for whether the
    // first window is still filling.
    std::optional<ParakeetStreamState> decoder_state;
  };

  Result storedFailure() const {
    if (failure_.message.empty()) return failure("Parakeet stream processor is in a failed state");
    return failure_;
  }

  Result transitionToFailed(Result result) {
    if (result.message.empty()) result.message = "Parakeet stream processor encountered an error";
    failure_ = result;
    state_ = State::Failed;
    return result;
  }

  // Drops the buffered audio, the decoder state and the stored failure together; nothing carries
  // over to the next stream.
  void resetToUninitialized() {
    state_ = State::Uninitialized;
    failure_ = ok();
    s_ = Session{};
  }

  // Does its work once per stream. The session is built in a local and installed only after all
  // checks pass, so a failure leaves the current one untouched.
  Result ensureInitialized() {
    if (state_ == State::Ready) return ok();
    const ParakeetProcessorParams& p = params_;
    if (p.left_context_ms < 0) return failure("left_context_ms must be >= 0");
    if (p.chunk_ms <= 0) return failure("chunk_ms must be > 0");
    if (p.right_context_ms < 0) return failure("right_context_ms must be >= 0");
    if (p.max_symbols_per_step <= 0) return failure("max_symbols_per_step must be > 0");
    if (p.max_speculative_lookahead_ms && *p.max_speculative_lookahead_ms < 0) {
      return failure("max_speculative_lookahead_ms must be >= 0");
    }
    if (p.window_prefill_speculative_cadence_ms && *p.window_prefill_speculative_cadence_ms <= 0) {
      return failure("window_prefill_speculative_cadence_ms must be > 0");
    }
    const auto [queried, meta] = engine_.getParakeetModelMetadata();
    if (queried.code != 0) {
      return Result(queried.code, "Failed to query Parakeet model metadata: " + queried.message);
    }
    const auto [made, geometry] = encoderFrameGeometry(meta);
    if (made.code != 0) return made;
    const double stride = meta.window_stride;
    const int64_t sub = meta.encoder_subsampling_factor;
    const int64_t frame_samples = geometry.frame_samples;
    // Guarded conversion: an absurd stride from an outside program must not overflow.
    auto frames = [&](int32_t ms) {
      // Milliseconds to whole encoder frames, rounded down. With a stride of 0.01 s and a
      // subsampling factor of 8, 2000 ms gives 25 frames and 1000 ms gives 12 (from 12.5).
      const double v = ((1.0 / stride) * (ms / 1000.0)) / static_cast<double>(sub);
      return v > -9.0e18 && v < 9.0e18 ? static_cast<int64_t>(v) : 0;
    };
    const int64_t chunk_frames = frames(p.chunk_ms);
    // A chunk of zero frames would let the processing loop run without consuming audio. Contexts
    // may round to zero, which just means no context on that side.
    if (chunk_frames <= 0) {
      return failure("chunk_ms is too small after correction for model stride/subsampling");
    }
    Session fresh;
    fresh.sample_rate = kPcmSampleRate;
    fresh.encoder_frame_samples = frame_samples;
    fresh.seconds_per_encoder_frame = geometry.seconds_per_frame;
    fresh.chunk_frames = chunk_frames;
    // Sizes are rebuilt from whole frames, so all three are multiples of the frame size and the
    // window stays on the frame grid.
    fresh.left_context_samples = frames(p.left_context_ms) * frame_samples;
    fresh.chunk_samples = chunk_frames * frame_samples;
    fresh.right_context_samples = frames(p.right_context_ms) * frame_samples;
    s_ = std::move(fresh);
    state_ = State::Ready;
    failure_ = ok();
    return ok();
  }

  int64_t heldCount() const { return static_cast<int64_t>(s_.flat_audio.sampleCount()); }
  int64_t pendingSizeSamples() const {
    return std::max<int64_t>(heldCount() - s_.ingested_end_flat, 0);
  }
  int64_t windowSizeSamples() const {
    if (s_.ingested_end_flat > heldCount() || s_.ingested_end_flat <= s_.window_start_flat)
      return 0;
    return s_.ingested_end_flat - s_.window_start_flat;
  }

  // Number of right-context frames to decode as speculative text in this step. It is zero when
  // another full chunk is already waiting, since the next pass of the loop will replace that text
  // at once.
  int64_t lookaheadFrames(bool flush, int64_t pending, int64_t needed) const {
    if (flush || pending - needed >= s_.chunk_samples) return 0;
    if (s_.encoder_frame_samples < 1 || s_.seconds_per_encoder_frame <= 0.0) return 0;
    int64_t frames = s_.right_context_samples / s_.encoder_frame_samples;
    if (params_.max_speculative_lookahead_ms) {
      const int32_t cap_ms = *params_.max_speculative_lookahead_ms;
      if (cap_ms < 1) return 0;
      // The cap rounds down to whole frames: 200 ms at 0.08 s per frame allows 2. A cap shorter
      // than one frame turns speculation off.
      const double cap = std::trunc(cap_ms / 1000.0 / s_.seconds_per_encoder_frame);
      frames = cap <= 0.0 ? 0 : std::min<int64_t>(frames, static_cast<int64_t>(cap));
    }
    return frames;
  }

  // Runs as many committed steps as the pending audio allows, then either previews (before the
  // first step) or, on flush, decodes the remainder. When it returns success without flush, less
  // than one step's worth is pending.
  Result processAvailableAudio(bool flush) {
    if (state_ != State::Ready) return failure("Parakeet stream processor not initialized");
    if (s_.encoder_frame_samples < 1) {
      return failure("Parakeet stream processor has invalid frame config");
    }
    while (true) {
      // The first step must also fill the right context. Later steps find it in the window
      // already, so one new chunk is enough: with chunk 2 and right 2 frames, the first takes 4
      // and the next ones 2.
      const int64_t needed = s_.chunk_samples + (s_.decoder_state ? 0 : s_.right_context_samples);
      const int64_t pending = pendingSizeSamples();
      if (pending >= needed) {
        // Computed before the samples move into the window, because it depends on the pending
        // count that includes them.
        const int64_t lookahead = lookaheadFrames(flush, pending, needed);
        Result added = addPendingSamplesToWindow(needed, false);
        if (added.code != 0) return added;
        Result stepped = runCommittedStep(false, lookahead);
        if (stepped.code != 0) return stepped;
        continue;
      }
      if (!s_.decoder_state && !flush) {
        Result prefill = maybeEmitPrefillSpeculative();
        if (prefill.code != 0) return prefill;
      }
      if (!flush) return ok();
      // A window can need a last step even with nothing pending: its right context has so far been
      // decoded only as speculative text.
      const bool window_holds =
          s_.window_start_flat < s_.ingested_end_flat && s_.ingested_end_flat <= heldCount();
      if (pending > 0 || window_holds) {
        Result added = addPendingSamplesToWindow(pending, true);
        if (added.code != 0) return added;
        return runCommittedStep(true, 0);
      }
      return ok();
    }
  }

  // Moves count pending samples into the window and shifts the roles: the old chunk becomes left
  // context and the old right context becomes part of the new chunk. With chunk 2 and right 2
  // frames, the first call gives left/chunk/right 0/2/2 and the second 2/2/2. A final call with 1
  // pending frame then gives 4/3/0.
  Result addPendingSamplesToWindow(int64_t count, bool final) {
    if (count < 0) return failure("Negative add size");
    if (count > s_.chunk_samples + s_.right_context_samples) {
      return failure("Internal error: attempted to add more than (chunk+right) samples");
    }
    if (pendingSizeSamples() < count)
      return failure("Internal error: insufficient pending samples");
    if (count > 0) {
      if (heldCount() < s_.ingested_end_flat) {
        return failure("Internal error: invalid ingested_end_flat");
      }
      if (heldCount() - s_.ingested_end_flat < count) {
        return failure("Internal error: insufficient pending samples");
      }
      s_.ingested_end_flat += count;
      s_.total_ingested_samples += count;
    }
    s_.window_left_samples += s_.window_chunk_samples;
    const int64_t right = s_.window_right_samples + count;
    if (final) {
      s_.window_chunk_samples = right;
      s_.window_right_samples = 0;
    } else {
      s_.window_chunk_samples = s_.chunk_samples;
      s_.window_right_samples = right - s_.chunk_samples;
      // Holds as long as the first call adds chunk plus right and each later non-final call adds
      // exactly one chunk.
      if (s_.window_right_samples != s_.right_context_samples) {
        return failure("Internal error: right context mismatch");
      }
    }
    // Samples beyond the full window size, to be dropped from the oldest left context.
    int64_t excess = (s_.ingested_end_flat - s_.window_start_flat) -
                     (s_.left_context_samples + s_.chunk_samples + s_.right_context_samples);
    // The final window takes a pending count that need not be whole frames; its start still
    // moves by whole frames, so that it stays on the frame grid of every earlier step and its
    // left context ends exactly where the committed audio ends (a shifted grid re-decodes the
    // tail of committed audio). The window may then hold up to a frame less than the bound.
    if (excess >= 1 && excess % s_.encoder_frame_samples != 0) {
      // With 1280-sample frames, an excess of 100 becomes 1280, while 1280 stays as it is.
      excess += s_.encoder_frame_samples - excess % s_.encoder_frame_samples;
    }
    if (excess >= 1) {
      // Left context and window start move by the same amount, which keeps the three parts equal
      // to the window's length.
      s_.window_left_samples -= excess;
      s_.window_start_flat += excess;
      return compactTimelineIfNeeded();
    }
    return ok();
  }

  // Trims audio before the window, but only once that prefix reaches 65536 samples or half of the
  // buffer, so most small advances leave the buffer alone. A prefix of 40000 stays in a buffer of
  // 100000 and is trimmed from one of 80000.
  Result compactTimelineIfNeeded() {
    if (s_.window_start_flat <= 0) return ok();
    if (s_.window_start_flat < 65536 && s_.window_start_flat < heldCount() / 2) return ok();
    // The trim position counts from the start of the stream, hence the added startSample().
    const int64_t dropped =
        s_.flat_audio.trimToSample(s_.flat_audio.startSample() + s_.window_start_flat);
    if (dropped > 0) {
      if (dropped > s_.window_start_flat) {
        return failure("Internal error: trimmed more samples than window start");
      }
      if (dropped > s_.ingested_end_flat) {
        return failure("Internal error: trimmed more samples than ingested end");
      }
      // Both offsets shift by what was really dropped, so they still point at the same audio.
      s_.window_start_flat -= dropped;
      s_.ingested_end_flat -= dropped;
    }
    return ok();
  }

  // Decodes the current window, stores the returned decoder state and emits one output. On failure
  // the samples already counted as ingested are not put back; the callers latch the error or reset
  // the session.
  Result runCommittedStep(bool final, int64_t lookahead) {
    if (lookahead < 0) return failure("Internal error: negative lookahead_frames");
    const int64_t window = windowSizeSamples();
    if (window <= 0) return failure("Internal error: empty audio window");
    if (s_.window_start_flat >= heldCount()) {
      return failure("Internal error: invalid window_start_flat");
    }
    ParakeetStepInput input;
    // Points straight into the retained buffer, so nothing may append or trim until the step
    // returns; the mutex ensures this.
    input.data = s_.flat_audio.samples().data() + s_.window_start_flat;
    input.sample_count = static_cast<size_t>(window);
    input.sample_rate_hz = static_cast<int32_t>(s_.sample_rate);
    // Exact division, because left context grows and shrinks by whole frames.
    input.left_context_frames = s_.window_left_samples / s_.encoder_frame_samples;
    // The final step passes -1 to decode to the end of the window, as its chunk need not be a
    // whole number of frames.
    input.decode_frames = final ? -1 : s_.chunk_frames;
    input.lookahead_frames = final ? 0 : lookahead;
    input.max_symbols_per_step = params_.max_symbols_per_step;
    input.state_in = s_.decoder_state;
    const auto begin = std::chrono::steady_clock::now();
    ParakeetStepResult step = engine_.parakeetTranscribeStep(input);
    const auto end = std::chrono::steady_clock::now();
    if (step.result.code != 0) return step.result;
    if (!step.state_out) return failure("Parakeet transcribe step returned no state_out");
    // Stored before the metrics are made, since the committed timestamp is read from this state.
    s_.decoder_state = std::move(step.state_out);
    InternalIncrementalStreamResult out;
    out.incremental_transcript = std::move(step.text);
    out.speculative_transcript = std::move(step.speculative_text);
    out.live_metrics = makeLiveMetrics(s_.total_ingested_samples, elapsedMs(begin, end),
                                       window + pendingSizeSamples());
    // Runs with the mutex held, so the receiver must not call addAudioChunk or finish from inside
    // the callback.
    output_(std::make_unique<ProcessorOutput>(std::move(out)));
    return ok();
  }

  // Previews all pending audio as speculative text while the first window fills. It neither
  // advances the ingested end nor keeps the returned decoder state, so the first committed step
  // decodes the same audio from the beginning.
  Result maybeEmitPrefillSpeculative() {
    if (!params_.window_prefill_speculative_cadence_ms || s_.decoder_state) return ok();
    const int64_t cadence = *params_.window_prefill_speculative_cadence_ms;
    if (s_.sample_rate <= 0) return failure("Internal error: invalid sample rate");
    if (s_.sample_rate * cadence < 1000) return failure("Internal error: invalid prefill cadence");
    const int64_t pending = pendingSizeSamples();
    if (pending < s_.encoder_frame_samples) return ok();
    // Counts received audio, not clock time: at 16000 Hz a cadence of 500 ms needs 8000 new
    // samples. The first preview waits for a full cadence too.
    if (s_.total_received_samples - s_.last_prefill_received_samples <
        s_.sample_rate * cadence / 1000) {
      return ok();
    }
    if (s_.ingested_end_flat >= heldCount()) return failure("Internal error: null pending pointer");
    // Set to the current total and not advanced by one cadence, so a large chunk causes one
    // preview and no catching up.
    s_.last_prefill_received_samples = s_.total_received_samples;
    ParakeetStepInput input;
    input.data = s_.flat_audio.samples().data() + s_.ingested_end_flat;
    input.sample_count = static_cast<size_t>(pending);
    input.sample_rate_hz = static_cast<int32_t>(s_.sample_rate);
    input.left_context_frames = 0;
    input.decode_frames = -1;
    input.lookahead_frames = 0;
    input.max_symbols_per_step = params_.max_symbols_per_step;
    const auto begin = std::chrono::steady_clock::now();
    ParakeetStepResult step = engine_.parakeetTranscribeStep(input);
    const auto end = std::chrono::steady_clock::now();
    if (step.result.code != 0) return step.result;
    if (!step.text.empty()) s_.last_prefill_text = step.text;
    // No output until some preview has produced text.
    if (!s_.last_prefill_text) return ok();
    InternalIncrementalStreamResult out;
    out.speculative_transcript = *s_.last_prefill_text;
    out.live_metrics = makeLiveMetrics(s_.total_received_samples, elapsedMs(begin, end),
                                       windowSizeSamples() + pending);
    output_(std::make_unique<ProcessorOutput>(std::move(out)));
    return ok();
  }

  // Converts sample positions to stream milliseconds. Positions before the retained audio are
  // raised to its start, and the committed time keeps its default until a step has returned a
  // state with a valid frame count.
  FlatTimelineLiveMetrics makeLiveMetrics(int64_t processed, int64_t latency_ms,
                                          int64_t buffered) const {
    FlatTimelineLiveMetrics m;
    m.asr_model_call_latency_ms = latency_ms;
    if (s_.sample_rate <= 0) return m;
    const int64_t start = s_.flat_audio.startSample();
    if (s_.decoder_state && s_.decoder_state->decoded_frames >= 0 &&
        s_.encoder_frame_samples >= 1 &&
        s_.decoder_state->decoded_frames <=
            std::numeric_limits<int64_t>::max() / s_.encoder_frame_samples) {
      // For example, 25 frames of 1280 samples at 16000 Hz give 2000 ms.
      m.last_committed_timestamp_ms =
          std::max(s_.decoder_state->decoded_frames * s_.encoder_frame_samples, start) * 1000 /
          s_.sample_rate;
    }
    m.last_processed_timestamp_ms = std::max(processed, start) * 1000 / s_.sample_rate;
    m.retained_audio_start_timestamp_ms = start * 1000 / s_.sample_rate;
    m.audio_buffer_length_ms = buffered * 1000 / s_.sample_rate;
    return m;
  }

  ParakeetStepEngine& engine_;
  Output output_;
  ParakeetProcessorParams params_;
  // Held for the whole of addAudioChunk and finish, model steps and outputs included. Lock
  // order: facade, this, engine.
  std::mutex mutex_;
  State state_ = State::Uninitialized;
  Result failure_{0, ""};
  Session s_;
};

ParakeetStreamProcessor::ParakeetStreamProcessor(NonStreamingAsrEngine& engine,
                                                 ParakeetProcessorParams params) {
  ParakeetStepEngine* steps = nullptr;
  if (auto* executorch = dynamic_cast<ExecuTorchEngine*>(&engine)) {
    // Owned by the processor because Impl keeps only a reference to it.
    adapter_ = std::make_unique<ExecuTorchStepEngine>(*executorch);
    steps = adapter_.get();
  } else {
    steps = dynamic_cast<ParakeetStepEngine*>(&engine);
  }
  if (steps == nullptr) {
    throw std::runtime_error("ParakeetStreamProcessor requires a ExecuTorchEngine engine");
  }
  // The callback captures this; Impl is owned by the same object, so the pointer stays valid for
  // as long as Impl exists.
  impl_ = std::make_unique<Impl>(
      *steps,
      [this](std::unique_ptr<ProcessorOutput> output) { emitOutputEvent(std::move(output)); },
      std::move(params));
}

// Defined here because destroying impl_ needs the complete Impl type, which the header only
// declares.
ParakeetStreamProcessor::~ParakeetStreamProcessor() = default;

Result ParakeetStreamProcessor::addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) {
  return impl_->addAudioChunk(std::move(chunk));
}

Result ParakeetStreamProcessor::finish(const StreamFinishParams& params) {
  return impl_->finish(params);
}

}  // namespace vocarin
