#include "stream_threads.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "finite.h"

namespace talvo::synth {

namespace {

using stream_control::Pcm;
using stream_control::PcmSender;
using stream_control::Send;
using stream_control::StreamControl;

template <typename T>
using Result = base::Expected<T, error::Error>;

Result<void> Prompt(const TTSModel& model, const plan::Chunk& chunk, TTSState& state,
                    std::optional<TTSState>& null_state) {
  if (auto r = model.prompt_text(state, chunk.tokens); !r) {
    return base::Unexpected(error::Error::from(std::move(r).error()));
  }
  if (null_state) {
    if (auto r = model.prompt_text_null(*null_state); !r) {
      return base::Unexpected(error::Error::from(std::move(r).error()));
    }
  }
  return {};
}

Result<std::pair<tensor::Tensor, bool>> Step(const TTSModel& model, TTSState& state,
                                             std::optional<TTSState>& null_state, float cfg_coef,
                                             const std::optional<tensor::Tensor>& previous,
                                             Rng& noise) {
  auto r = null_state ? model.generate_step_cfg(cfg_coef, state, *null_state, previous, noise)
                      : model.generate_step(state, previous, noise);
  if (!r) return base::Unexpected(error::Error::from(std::move(r).error()));
  return std::move(*r);
}

// The end-of-speech tail of one chunk: after the first frame that reports end of speech, the
// chunk's frames_after_eos further frames.
class Tail {
 public:
  explicit Tail(std::size_t frames_after_eos) : after_(frames_after_eos) {}
  // True when the chunk ends with this frame.
  bool done_after(bool end_of_speech) {
    if (end_of_speech && !started_) {
      started_ = true;
      countdown_ = after_;
    }
    if (!started_) return false;
    if (countdown_ == 0) return true;
    --countdown_;
    return false;
  }

 private:
  std::size_t after_;
  bool started_ = false;
  std::size_t countdown_ = 0;
};

// Decodes latents [1, k, ldim] to the samples of the first batch item. Audio that is not
// finite fails the stream: NaN spreads to every later frame and never ends the speech.
Result<Pcm> Decode(const TTSModel& model, const tensor::Tensor& latents, MimiDecoderState& state) {
  auto pcm = model.decode_latent(latents, state);
  if (!pcm) return base::Unexpected(error::Error::from(std::move(pcm).error()));
  auto first = pcm->narrow(0, 0, 1);
  if (!first) return base::Unexpected(error::Error::from(std::move(first).error()));
  auto v = first->to_vec();
  if (!v) return base::Unexpected(error::Error::from(std::move(v).error()));
  if (FirstNonFinite(*v)) {
    return base::Unexpected(error::Error::invalid_data(
        "speech generation produced non-finite audio (NaN or infinity); the voice or the "
        "model's weights hold non-finite values"));
  }
  return std::move(*v);
}

// Sends what the chain still holds back at the end of the stream, if anything.
void Flush(comp::DelayCompensated& out, PcmSender& pcm) {
  Pcm tail = out.flush();
  if (!tail.empty()) (void)pcm.send_pcm(std::move(tail));
}

// Where the generation loop hands its frames: the frame channel to the decoding thread, or the
// inline thread's own decoding. Both return false once the stream has stopped.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual bool frame(const tensor::Tensor& latent) = 0;
  virtual bool segment_end() = 0;
};

// The generation loop of both arrangements. Each chunk starts from copies of the session's
// states and no previous latent, is prompted with its text, and yields frames up to the first
// end of speech plus its tail, within its frame budget. True when every chunk ran; false when
// the stream was cancelled or the sink reported it stopped.
Result<bool> Generate(const TTSModel& model, const std::vector<plan::Chunk>& chunks,
                      const TTSState& state, const std::optional<NullBranch>& null_branch,
                      Rng& noise, const StreamControl& control, FrameSink& sink) {
  const float cfg_coef = null_branch ? null_branch->cfg_coef : 1.0f;
  for (const plan::Chunk& chunk : chunks) {
    if (control.is_cancelled()) return false;
    TTSState s = state;
    std::optional<TTSState> null_state;
    if (null_branch) null_state = null_branch->state;
    if (auto r = Prompt(model, chunk, s, null_state); !r) {
      return base::Unexpected(std::move(r).error());
    }
    std::optional<tensor::Tensor> previous;
    Tail tail(chunk.frames_after_eos);
    for (std::size_t i = 0; i < chunk.max_frames; ++i) {
      if (control.is_cancelled()) return false;
      auto step = Step(model, s, null_state, cfg_coef, previous, noise);
      if (!step) return base::Unexpected(std::move(step).error());
      auto& [latent, eos] = *step;
      if (!sink.frame(latent)) return false;
      if (tail.done_after(eos)) break;
      previous = std::move(latent);
    }
    if (!sink.segment_end()) return false;
  }
  return true;
}

// Frames to the decoding thread; after the stream's first frame, a wait for its first audio.
class ChannelSink final : public FrameSink {
 public:
  ChannelSink(FrameSender& frames, std::optional<channel::Receiver<FirstAudio>>& first_audio)
      : frames_(frames), first_audio_(first_audio) {}

  bool frame(const tensor::Tensor& latent) override {
    if (frames_.send(Frame{latent}) == Send::kStopped) return false;
    if (!first_audio_) return true;
    const auto got = first_audio_->recv();
    first_audio_.reset();
    return got.status == channel::RecvStatus::kItem;
  }
  bool segment_end() override { return frames_.send(Frame{{}, true}) != Send::kStopped; }

 private:
  FrameSender& frames_;
  std::optional<channel::Receiver<FirstAudio>>& first_audio_;
};

// Each frame decoded and sent as it comes; the codec restarts at every chunk's end.
class InlineSink final : public FrameSink {
 public:
  InlineSink(const TTSModel& model, PcmSender& pcm, const MimiDecoderState& decoder,
             comp::DelayCompensated& out)
      : model_(model), pcm_(pcm), decoder_(decoder), working_(decoder.clone()), out_(out) {}

  bool frame(const tensor::Tensor& latent) override {
    auto samples = Decode(model_, latent, working_);
    if (samples) out_.process(*samples);
    return pcm_.send_pcm(std::move(samples)) != Send::kStopped;
  }
  bool segment_end() override {
    working_ = decoder_.clone();
    return true;
  }

 private:
  const TTSModel& model_;
  PcmSender& pcm_;
  const MimiDecoderState& decoder_;
  MimiDecoderState working_;
  comp::DelayCompensated& out_;
};

}  // namespace

Result<void> run_backbone(const TTSModel& model, const std::vector<plan::Chunk>& chunks,
                          const TTSState& state, const std::optional<NullBranch>& null_branch,
                          Rng& noise, FrameSender& frames,
                          std::optional<channel::Receiver<FirstAudio>>& first_audio) {
  ChannelSink sink(frames, first_audio);
  auto r = Generate(model, chunks, state, null_branch, noise, *frames.control(), sink);
  if (!r) return base::Unexpected(std::move(r).error());
  return {};
}

Result<void> run_inline(const TTSModel& model, const std::vector<plan::Chunk>& chunks,
                        const TTSState& state, const std::optional<NullBranch>& null_branch,
                        Rng& noise, PcmSender& pcm, const MimiDecoderState& decoder,
                        comp::Chain chain) {
  comp::DelayCompensated out(std::move(chain));
  InlineSink sink(model, pcm, decoder, out);
  auto ran = Generate(model, chunks, state, null_branch, noise, *pcm.control(), sink);
  if (!ran) return base::Unexpected(std::move(ran).error());
  if (*ran) Flush(out, pcm);
  return {};
}

void run_decoder(std::optional<channel::Sender<FirstAudio>> first_audio,
                 channel::Receiver<Frame> frames, PcmSender pcm, const MimiDecoderState& initial,
                 comp::Chain chain, const TTSModel& model) {
  StreamControl& control = *pcm.control();
  MimiDecoderState working = initial.clone();
  comp::DelayCompensated out(std::move(chain));
  bool flush = true;
  while (!control.is_cancelled()) {
    auto received = frames.recv_timeout(stream_control::kReceivePoll);
    if (received.status == channel::RecvStatus::kEmpty) continue;
    if (received.status == channel::RecvStatus::kClosed) break;
    // A batch: the latents queued now, at most kDecodeBatch, up to a segment end, which is
    // consumed and restarts the codec once the batch is decoded.
    std::vector<tensor::Tensor> batch;
    bool reset = false;
    for (Frame item = std::move(*received.item);;) {
      if (item.segment_end) {
        reset = true;
        break;
      }
      batch.push_back(std::move(item.latent));
      if (batch.size() == kDecodeBatch) break;
      auto more = frames.try_recv();
      if (more.status != channel::RecvStatus::kItem) break;
      item = std::move(*more.item);
    }
    if (!batch.empty()) {
      tensor::Tensor latents = batch.front();
      if (batch.size() > 1) {
        auto joined = tensor::Tensor::cat(batch, 1);
        if (!joined) {
          control.fail(error::Error::from(std::move(joined).error()).to_string());
          flush = false;
          break;
        }
        latents = std::move(*joined);
      }
      auto samples = Decode(model, latents, working);
      if (samples) out.process(*samples);
      if (pcm.send_pcm(std::move(samples)) == Send::kStopped) {
        flush = false;
        break;
      }
      if (first_audio) {
        FirstAudio msg;
        (void)first_audio->try_send(msg);
        first_audio.reset();
      }
    }
    if (reset) working = initial.clone();
  }
  if (flush) Flush(out, pcm);
}

void run_joiner(std::vector<Thread> workers, StreamControl& control) {
  for (Thread& t : workers) {
    if (!t.join()) control.fail("inference thread panicked");
  }
  control.finish();
}

}  // namespace talvo::synth
