#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/expected.h"
#include "config.h"
#include "error.h"
#include "flow_lm.h"
#include "loader.h"
#include "mimi.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// The voice encoder: the codec's encoder and the speaker projection, turning a recording into
// a voice embedding [1, T, d_model] for voice cloning.
struct MimiEnc {
  loader::SpeakerProj proj;
  MimiEncoder encoder;

  // The encoder's codec: speaker_mimi.mimi when configured, else mimi; its GELU resolved by
  // the model-id rule.
  static MimiConfig encoder_config(const TTSConfig& config);
  // The weight-name prefix of the encoder: speaker_mimi.prefix, else "mimi".
  static std::string encoder_prefix(const TTSConfig& config);
  // Whether the checkpoint carries an encoder ("{prefix}.encoder.model.0.conv.weight").
  static bool present(const tensor::WeightView& root, const TTSConfig& config);

  static tensor::Result<MimiEnc> load(const tensor::WeightView& root, const TTSConfig& config);
  // pcm [1, 1, n] at the codec's sample rate → [1, T, d_model].
  base::Expected<tensor::Tensor, error::Error> encode_audio(const tensor::Tensor& pcm) const;
};

// One session's flow-model state (its transformer layers and optional conditions). Copies
// share the key/value buffers (see StreamingMHAState): one of them advances at a time.
using TTSState = FlowLMState;

// The loaded speech model: the flow language model, the codec decoder, the speaker projection
// and the learned prefix sinks. Read-only after loading and shared by the runtime's threads.
struct TTSModel {
  FlowLM flow_lm;
  MimiDecoder mimi;
  std::optional<loader::SpeakerProj> speaker_proj;
  std::optional<tensor::Tensor> audio_sink;          // [1, 1, d_model]
  std::optional<tensor::Tensor> audio_sink_dropped;  // used for a voice of no frames
  std::optional<tensor::Tensor> text_sink;
  std::optional<tensor::Tensor> text_sink_dropped;  // no tokens, and the null text
  std::uint64_t lsd_decode_steps = 1;
  float eos_threshold = 0;
  bool cfg_null_text_empty = false;

  // `root` is the whole store (the model reads "flow_lm", "mimi" and the sinks under it).
  // `quant` is the weight type of the flow transformer's linears (f32 when absent).
  static tensor::Result<TTSModel> load(const tensor::WeightView& root,
                                       std::shared_ptr<const tok::Tokenizer> tokenizer,
                                       const TTSConfig& config,
                                       const std::map<std::string, std::string>& conditions,
                                       std::optional<tensor::GgmlType> quant = std::nullopt);

  std::uint64_t sample_rate() const { return mimi.sample_rate; }
  const std::shared_ptr<const tok::Tokenizer>& tokenizer() const {
    return flow_lm.conditioner.tokenizer;
  }

  tensor::Result<TTSState> init_flow_lm_state(std::size_t batch, std::size_t budget) const;
  // Runs the transformer over conditioning [1, Tc, d_model] then latents [1, Tl, ldim]
  // (projected); the output is discarded, the state advances by Tc + Tl positions.
  tensor::Result<void> run_backbone_and_increment(TTSState& state,
                                                  const tensor::Tensor& conditioning,
                                                  const tensor::Tensor& latents) const;
  // A voice embedding [1, T, d_model], after the audio sink when the model has one.
  tensor::Result<void> prompt_audio(TTSState& state, const tensor::Tensor& voice) const;
  tensor::Result<void> prompt_no_voice(TTSState& state) const;
  tensor::Result<void> prompt_text(TTSState& state, std::span<const std::uint32_t> tokens) const;
  // Fails with "Model does not support null text prompt" when the model has no input for it.
  tensor::Result<void> prompt_text_null(TTSState& state) const;

  // One frame: (latent [1, 1, ldim], end of speech). Advances the state by one position.
  tensor::Result<std::pair<tensor::Tensor, bool>> generate_step(
      TTSState& state, const std::optional<tensor::Tensor>& previous, Rng& rng) const;
  tensor::Result<std::pair<tensor::Tensor, bool>> generate_step_cfg(
      float cfg_coef, TTSState& state, TTSState& null_state,
      const std::optional<tensor::Tensor>& previous, Rng& rng) const;
  // latents [1, T, ldim] → audio [1, channels, T·samples per frame]; advances the codec state.
  tensor::Result<tensor::Tensor> decode_latent(const tensor::Tensor& latents,
                                               MimiDecoderState& codec_state) const;
};

}  // namespace talvo
