/*
 * Builds the voice encoder and the speech model from checkpoint weights, then drives a session
 * through prompting, generation and decoding. A caller makes a state, fills it with a voice and
 * then text, and asks for latents one frame at a time, passing each one back as the previous. The
 * prompt methods share one route into the transformer, run_backbone_and_increment, and progress
 * lives in the state passed in, not in the model. Decoding keeps a separate codec state, so audio
 * can be produced in chunks while latents are still being generated.
 */
#include "tts_model.h"

#include "json/value.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "try.h"

namespace talvo {

// A configured speaker_mimi replaces the main codec settings as a whole; the two are not merged.
// The GELU choice is resolved on a copy, so the caller's config is left as it was.
MimiConfig MimiEnc::encoder_config(const TTSConfig& config) {
  MimiConfig c = config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi;
  c.gelu = config.resolve_gelu(c.gelu);
  return c;
}

// Both present and load take the prefix from here, so the probe and the loading look under the
// same names.
std::string MimiEnc::encoder_prefix(const TTSConfig& config) {
  return config.speaker_mimi ? config.speaker_mimi->prefix : "mimi";
}

// Probes one weight only. A true result does not promise that load succeeds, since load also needs
// the speaker projection.
bool MimiEnc::present(const tensor::WeightView& root, const TTSConfig& config) {
  return root.contains(encoder_prefix(config) + ".encoder.model.0.conv.weight");
}

tensor::Result<MimiEnc> MimiEnc::load(const tensor::WeightView& root, const TTSConfig& config) {
  const MimiConfig c = encoder_config(config);
  const std::string prefix = encoder_prefix(config);
  MimiEnc e;
  TALVO_TRY(e.encoder, MimiEncoder::load(root.push(prefix), c));
  constexpr std::string_view kProj = "flow_lm.speaker_proj_weight";
  // Tested before the get below so that a missing projection yields advice on how to regenerate
  // the file.
  if (!root.contains(kProj)) {
    return base::Unexpected(tensor::Error::Msg(
        "checkpoint has a speaker encoder under `" + prefix + "` but no speaker projection (`" +
        std::string(kProj) +
        "`), which voice cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` "
        "dropped it: regenerate the GGUF from the safetensors checkpoint."));
  }
  // The weight is requested as [out, in], that is d_model rows by codec dimension columns.
  e.proj.in = c.dimension;
  e.proj.out = config.flow_lm.d_model;
  TALVO_TRY(e.proj.weight, root.get({e.proj.out, e.proj.in}, kProj));
  return e;
}

base::Expected<tensor::Tensor, error::Error> MimiEnc::encode_audio(
    const tensor::Tensor& pcm) const {
  // The steps fail with tensor::Error while this method returns error::Error. Running them in a
  // lambda lets TALVO_TRY return early, and the conversion then happens once, below.
  auto run = [&]() -> tensor::Result<tensor::Tensor> {
    TALVO_TRY(auto x, pcm.to_dtype(tensor::DType::kF32));
    TALVO_TRY(auto latents, encoder.encode_to_latent(x));
    // The projection takes the codec dimension as its input width, so channels move to the last
    // axis: [1, dimension, T] becomes [1, T, dimension].
    TALVO_TRY(auto t, latents.transpose(1, 2));
    TALVO_TRY(t, t.contiguous());
    return proj.forward(t);
  };
  auto r = run();
  if (!r) return base::Unexpected(error::Error::from(std::move(r).error()));
  return std::move(*r);
}

using tensor::Result;
using tensor::Tensor;

Result<TTSModel> TTSModel::load(const tensor::WeightView& root,
                                std::shared_ptr<const tok::Tokenizer> tokenizer,
                                const TTSConfig& config,
                                const std::map<std::string, std::string>& conditions,
                                std::optional<tensor::GgmlType> quant) {
  TTSModel m;
  TALVO_TRY(m.flow_lm,
            FlowLM::load(root.push("flow_lm"), std::move(tokenizer), config, conditions, quant));
  // The decoder uses the main codec settings and the "mimi" prefix even when speaker_mimi gives
  // the encoder its own.
  MimiConfig codec = config.mimi;
  codec.gelu = config.resolve_gelu(codec.gelu);
  TALVO_TRY(m.mimi, MimiDecoder::load(root.push("mimi"), codec));
  auto proj = loader::load_speaker_proj(root, config);
  // This loader has its own error type, so the error is converted by hand instead of through
  // TALVO_TRY.
  if (!proj) return base::Unexpected(std::move(proj).error().into_tensor());
  m.speaker_proj = std::move(*proj);
  const std::size_t d = config.flow_lm.d_model;
  // The sink's name selects both the weight prefix and the pair of members to fill. An unknown
  // name fails the load rather than being skipped.
  for (const auto& [name, sink] : config.prefix_sinks) {
    std::optional<Tensor>* main = nullptr;
    std::optional<Tensor>* dropped = nullptr;
    std::string prefix;
    if (name == "transcript_in_segment") {
      prefix = "flow_lm.conditioner";
      main = &m.text_sink;
      dropped = &m.text_sink_dropped;
    } else if (name == "speaker_wavs") {
      prefix = "flow_lm.condition_provider.conditioners.speaker_wavs";
      main = &m.audio_sink;
      dropped = &m.audio_sink_dropped;
    } else {
      return base::Unexpected(tensor::Error::Msg("unsupported prefix sink " + json::Quote(name)));
    }
    TALVO_TRY(*main, root.get({1, 1, d}, prefix + ".sink"));
    // Without a dropped token the member stays empty, and the prompt methods fall back to the main
    // sink.
    if (sink.dropped_token) {
      TALVO_TRY(*dropped, root.get({1, 1, d}, prefix + ".sink_dropped"));
    }
  }
  if (!config.prefix_sinks.empty() && !config.cfg_null_audio_empty) {
    return base::Unexpected(
        tensor::Error::Msg("a checkpoint with prefix_sinks needs cfg_null_audio_empty: true"));
  }
  m.lsd_decode_steps = config.lsd_decode_steps;
  m.eos_threshold = config.eos_threshold;
  m.cfg_null_text_empty = config.cfg_null_text_empty;
  return m;
}

Result<TTSState> TTSModel::init_flow_lm_state(std::size_t batch, std::size_t budget) const {
  TTSState s;
  TALVO_TRY(s.transformer, flow_lm.transformer.init_state(batch, budget));
  return s;
}

// Both inputs must be d_model wide to be joined on the time axis, hence the projection first.
// Prompts pass latents of length 0, so only their conditioning counts.
Result<void> TTSModel::run_backbone_and_increment(TTSState& state, const Tensor& conditioning,
                                                  const Tensor& latents) const {
  TALVO_TRY(auto projected, flow_lm.input_linear.forward(latents));
  TALVO_TRY(auto seq, Tensor::cat(std::vector<Tensor>{conditioning, projected}, 1));
  TALVO_TRY(const std::size_t n, seq.dim(1));
  // An empty sequence succeeds and leaves the state where it was, as with empty text on a model
  // that has no text sink.
  if (n == 0) return {};
  return flow_lm.transformer.advance(seq, state.transformer);
}

namespace {

// The sink goes first on the time axis: [1, 1, d] and [1, T, d] give [1, T + 1, d], or the sink
// alone when T is 0.
Result<Tensor> WithSink(const Tensor& sink, const Tensor& rows) {
  return Tensor::cat(std::vector<Tensor>{sink, rows}, 1);
}

}  // namespace

Result<void> TTSModel::prompt_audio(TTSState& state, const Tensor& voice) const {
  TALVO_TRY(auto no_latents, Tensor::zeros({1, 0, flow_lm.ldim}));
  Tensor conditioning = voice;
  if (audio_sink) {
    TALVO_TRY(const std::size_t frames, voice.dim(1));
    // The dropped sink needs both a voice of no frames and a checkpoint that has one; otherwise
    // the main sink is used.
    const Tensor& sink = frames == 0 && audio_sink_dropped ? *audio_sink_dropped : *audio_sink;
    TALVO_TRY(conditioning, WithSink(sink, voice));
  }
  return run_backbone_and_increment(state, conditioning, no_latents);
}

// Without an audio sink there is nothing to feed. With one, a voice of zero frames advances the
// state by the sink's single position.
Result<void> TTSModel::prompt_no_voice(TTSState& state) const {
  if (!audio_sink) return {};
  TALVO_TRY(auto empty, Tensor::zeros({1, 0, flow_lm.d_model}));
  return prompt_audio(state, empty);
}

Result<void> TTSModel::prompt_text(TTSState& state, std::span<const std::uint32_t> tokens) const {
  TALVO_TRY(auto rows, flow_lm.conditioner.embed_tokens(tokens));
  if (text_sink) {
    const Tensor& sink = tokens.empty() && text_sink_dropped ? *text_sink_dropped : *text_sink;
    TALVO_TRY(rows, WithSink(sink, rows));
  }
  TALVO_TRY(auto no_latents, Tensor::zeros({1, 0, flow_lm.ldim}));
  return run_backbone_and_increment(state, rows, no_latents);
}

// The order of the cases matters: a text sink wins, then a null text configured as empty, and
// learnt padding is tried only after both.
Result<void> TTSModel::prompt_text_null(TTSState& state) const {
  TALVO_TRY(auto no_latents, Tensor::zeros({1, 0, flow_lm.ldim}));
  if (text_sink) {
    return run_backbone_and_increment(state, text_sink_dropped ? *text_sink_dropped : *text_sink,
                                      no_latents);
  }
  if (cfg_null_text_empty) return {};
  if (flow_lm.conditioner.learnt_padding) {
    return run_backbone_and_increment(state, *flow_lm.conditioner.learnt_padding, no_latents);
  }
  return base::Unexpected(tensor::Error::Msg("Model does not support null text prompt"));
}

Result<std::pair<Tensor, bool>> TTSModel::generate_step(TTSState& state,
                                                        const std::optional<Tensor>& previous,
                                                        Rng& rng) const {
  // The prompt is already in the state, so each step adds no conditioning of its own.
  TALVO_TRY(auto prefix, Tensor::zeros({1, 0, flow_lm.d_model}));
  TALVO_TRY(auto out,
            flow_lm.sample_next_latent_parts(previous, prefix, state, lsd_decode_steps, rng));
  const bool eos = end_of_speech(out.second, eos_threshold);
  return std::pair{std::move(out.first), eos};
}

// Takes a state for each branch, and both advance. The threshold is handed down because the flag
// is decided inside the call.
Result<std::pair<Tensor, bool>> TTSModel::generate_step_cfg(float cfg_coef, TTSState& state,
                                                            TTSState& null_state,
                                                            const std::optional<Tensor>& previous,
                                                            Rng& rng) const {
  TALVO_TRY(auto prefix, Tensor::zeros({1, 0, flow_lm.d_model}));
  return flow_lm.sample_next_latent_cfg(previous, prefix, state, null_state, lsd_decode_steps, rng,
                                        cfg_coef, eos_threshold);
}

Result<Tensor> TTSModel::decode_latent(const Tensor& latents, MimiDecoderState& codec_state) const {
  // Undoes the latent normalisation, x·std + mean, while the latents are still [1, T, ldim]; the
  // codec then gets them with channels before time.
  TALVO_TRY(auto x, tensor::mul(latents, flow_lm.emb_std));
  TALVO_TRY(x, tensor::add(x, flow_lm.emb_mean));
  TALVO_TRY(x, x.transpose(1, 2));
  TALVO_TRY(x, x.to_dtype(tensor::DType::kF32));
  TALVO_TRY(x, x.contiguous());
  TALVO_TRY(x, mimi.quantizer.forward(x));
  return mimi.decode_from_latent_step(x, codec_state);
}

}  // namespace talvo
