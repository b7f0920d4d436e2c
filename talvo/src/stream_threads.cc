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

}  // namespace

Result<void> run_backbone(const TTSModel& model, const std::vector<plan::Chunk>& chunks,
                          const TTSState& state, const std::optional<NullBranch>& null_branch,
                          Rng& noise, FrameSender& frames,
                          std::optional<channel::Receiver<FirstAudio>>& first_audio) {
  const StreamControl& control = *frames.control();
  const float cfg_coef = null_branch ? null_branch->cfg_coef : 1.0f;
  for (const plan::Chunk& chunk : chunks) {
    if (control.is_cancelled()) return {};
    TTSState s = state;
    std::optional<TTSState> null_state;
    if (null_branch) null_state = null_branch->state;
    if (auto r = Prompt(model, chunk, s, null_state); !r) return r;
    std::optional<tensor::Tensor> previous;
    Tail tail(chunk.frames_after_eos);
    for (std::size_t i = 0; i < chunk.max_frames; ++i) {
      if (control.is_cancelled()) return {};
      auto step = Step(model, s, null_state, cfg_coef, previous, noise);
      if (!step) return base::Unexpected(std::move(step).error());
      auto& [latent, eos] = *step;
      if (frames.send(Frame{latent}) == Send::kStopped) return {};
      if (first_audio) {
        const auto got = first_audio->recv();
        first_audio.reset();
        if (got.status != channel::RecvStatus::kItem) return {};
      }
      if (tail.done_after(eos)) break;
      previous = std::move(latent);
    }
    if (frames.send(Frame{{}, true}) == Send::kStopped) return {};
  }
  return {};
}

Result<void> run_inline(const TTSModel& model, const std::vector<plan::Chunk>& chunks,
                        const TTSState& state, const std::optional<NullBranch>& null_branch,
                        Rng& noise, PcmSender& pcm, const MimiDecoderState& decoder,
                        comp::Chain chain) {
  const StreamControl& control = *pcm.control();
  const float cfg_coef = null_branch ? null_branch->cfg_coef : 1.0f;
  comp::DelayCompensated out(std::move(chain));
  for (const plan::Chunk& chunk : chunks) {
    if (control.is_cancelled()) return {};
    MimiDecoderState working = decoder.clone();
    TTSState s = state;
    std::optional<TTSState> null_state;
    if (null_branch) null_state = null_branch->state;
    if (auto r = Prompt(model, chunk, s, null_state); !r) return r;
    std::optional<tensor::Tensor> previous;
    Tail tail(chunk.frames_after_eos);
    for (std::size_t i = 0; i < chunk.max_frames; ++i) {
      if (control.is_cancelled()) return {};
      auto step = Step(model, s, null_state, cfg_coef, previous, noise);
      if (!step) return base::Unexpected(std::move(step).error());
      auto& [latent, eos] = *step;
      auto samples = Decode(model, latent, working);
      if (samples) out.process(*samples);
      if (pcm.send_pcm(std::move(samples)) == Send::kStopped) return {};
      if (tail.done_after(eos)) break;
      previous = std::move(latent);
    }
  }
  Flush(out, pcm);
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
    auto first = frames.recv_timeout(stream_control::kReceivePoll);
    if (first.status == channel::RecvStatus::kEmpty) continue;
    if (first.status == channel::RecvStatus::kClosed) break;
    if (first.item->segment_end) {
      working = initial.clone();
      continue;
    }
    std::vector<tensor::Tensor> batch;
    batch.push_back(std::move(first.item->latent));
    bool reset = false;
    while (batch.size() < kDecodeBatch) {
      auto more = frames.try_recv();
      if (more.status != channel::RecvStatus::kItem) break;
      if (more.item->segment_end) {
        reset = true;
        break;
      }
      batch.push_back(std::move(more.item->latent));
    }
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
