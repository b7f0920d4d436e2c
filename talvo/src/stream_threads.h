#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/expected.h"
#include "channel.h"
#include "comp.h"
#include "error.h"
#include "flow_lm.h"
#include "mimi.h"
#include "plan.h"
#include "stream_control.h"
#include "tensor/tensor.h"
#include "thread.h"
#include "tts_model.h"

// The threads of one running synthesis. Threaded (CPU): a generation thread runs the flow model
// and passes latent frames to a decoding thread, which decodes them with the codec, runs the
// output chain and sends PCM. Inline (Metal): one thread does both, frame by frame. A joiner
// waits for the workers and marks the stream finished. Every wait re-checks the cancel flag.
namespace talvo::synth {

// An item of the frame channel: a latent [1, 1, ldim], or the end of one chunk's frames (after
// which the codec restarts from its initial state).
struct Frame {
  tensor::Tensor latent;
  bool segment_end = false;
};
// The single message from the decoding thread that the stream's first PCM has been sent.
struct FirstAudio {};

using FrameSender = stream_control::CancellableSender<Frame>;

// The guidance branch of a session: the coefficient and the primed null state.
struct NullBranch {
  float cfg_coef = 1.0f;
  TTSState state;
};

// Latents a decoding call takes at most.
inline constexpr std::size_t kDecodeBatch = 4;

// Generation of the threaded arrangement: each chunk from a copy of `state` (and of the null
// branch), frames up to the first end of speech plus the chunk's tail, within its budget; a
// segment end after each chunk. After the stream's first frame it waits for `first_audio`.
// Stopping on cancel or a gone receiver is success.
base::Expected<void, error::Error> run_backbone(
    const TTSModel& model, const std::vector<plan::Chunk>& chunks, const TTSState& state,
    const std::optional<NullBranch>& null_branch, Rng& noise, FrameSender& frames,
    std::optional<channel::Receiver<FirstAudio>>& first_audio);

// Generation and decoding on one thread, one frame per PCM item, then the chain's flush.
base::Expected<void, error::Error> run_inline(const TTSModel& model,
                                              const std::vector<plan::Chunk>& chunks,
                                              const TTSState& state,
                                              const std::optional<NullBranch>& null_branch,
                                              Rng& noise, stream_control::PcmSender& pcm,
                                              const MimiDecoderState& decoder, comp::Chain chain);

// The decoding thread's body: frames in, PCM out, until the frame channel closes or the stream
// is cancelled; then the flush of the chain's look-ahead. Failures become the stream's error.
void run_decoder(std::optional<channel::Sender<FirstAudio>> first_audio,
                 channel::Receiver<Frame> frames, stream_control::PcmSender pcm,
                 const MimiDecoderState& initial, comp::Chain chain, const TTSModel& model);

// The joiner's body: joins the workers in order; a worker that died of an escaped exception
// fails the stream with "inference thread panicked"; then the stream is finished.
void run_joiner(std::vector<Thread> workers, stream_control::StreamControl& control);

}  // namespace talvo::synth
