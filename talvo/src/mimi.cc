/*
 * Builds the codec's two halves from a weight view and runs them. Decoding goes through the
 * optional upsampler, the transformer and the SEANet decoder, carrying a caller-owned state from
 * step to step; encoding runs the mirrored order over a whole recording with states it makes and
 * discards. Both loaders first derive the hop and resample stride from the configuration, and that
 * stride decides whether a resampling layer exists.
 */
#include "mimi.h"

#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

SEANetParams SeanetParams(const MimiConfig& c) {
  SEANetParams p;
  p.channels = c.channels;
  p.dimension = c.dimension;
  p.n_filters = c.n_filters;
  p.n_residual_layers = c.n_residual_layers;
  p.ratios = c.ratios;
  p.kernel_size = c.kernel_size;
  p.last_kernel_size = c.last_kernel_size;
  p.residual_kernel_size = c.residual_kernel_size;
  p.dilation_base = c.dilation_base;
  p.pad_mode = PadMode::kConstant;
  p.compress = c.compress;
  return p;
}

Result<ProjectedTransformer> LoadTransformer(const tensor::WeightView& view, const MimiConfig& c) {
  TALVO_TRY(auto t,
            ProjectedTransformer::load(view, c.dimension, {c.dimension}, c.transformer_d_model,
                                       c.transformer_num_heads, c.transformer_num_layers,
                                       c.transformer_layer_scale, c.transformer_max_period,
                                       c.transformer_context, c.transformer_dim_feedforward));
  t.transformer.set_gelu(c.gelu.value_or(Gelu::kErf));
  return t;
}

// Wraps the message of a failed DeriveMimi as a tensor error, so that both loaders can return it
// through TALVO_TRY.
Result<MimiDerived> Derive(const MimiConfig& c) {
  auto d = DeriveMimi(c);
  if (!d) return base::Unexpected(tensor::Error::Msg(d.error()));
  return *d;
}

}  // namespace

Result<MimiDecoder> MimiDecoder::load(const tensor::WeightView& view, const MimiConfig& c) {
  // Derived before the layers, so a configuration with impossible rates fails before their weights
  // are loaded.
  TALVO_TRY(const MimiDerived derived, Derive(c));
  MimiDecoder d;
  TALVO_TRY(d.seanet, SEANetDecoder::load(view.push("decoder"), SeanetParams(c)));
  TALVO_TRY(d.quantizer, DummyQuantizer::load(view.push("quantizer"), c.quantizer_dimension,
                                              c.quantizer_output_dimension));
  TALVO_TRY(d.transformer, LoadTransformer(view.push("decoder_transformer"), c));
  // Decoding runs many steps of several positions each: the weights are laid out once here.
  TALVO_CHECK(d.transformer.transformer.lay_out());
  const auto hop = static_cast<std::size_t>(derived.hop);
  d.samples_per_frame = hop;
  if (derived.resample_stride) {
    TALVO_TRY(d.upsample,
              ConvTrUpsample1d::load(view.push("upsample"), *derived.resample_stride, c.dimension));
    // Each latent frame becomes stride positions, and each position hop samples: a hop of 100 with
    // a stride of 4 gives 400.
    d.samples_per_frame = hop * *derived.resample_stride;
  }
  d.sample_rate = c.sample_rate;
  d.frame_rate = c.frame_rate;
  return d;
}

Result<MimiDecoderState> MimiDecoder::init_state(std::size_t batch, std::size_t seq_budget) const {
  MimiDecoderState s;
  if (upsample) {
    TALVO_TRY(s.upsample, upsample->convtr.init_state(batch));
  }
  TALVO_TRY(s.seanet, seanet.init_state(batch));
  TALVO_TRY(s.transformer, transformer.init_state(batch, seq_budget));
  return s;
}

Result<Tensor> MimiDecoder::decode_from_latent_step(const Tensor& x,
                                                    MimiDecoderState& state) const {
  Tensor y = x;
  // A state from this decoder's init_state holds an upsample state exactly when the layer exists.
  // The upsampler runs first because the transformer and SEANet work at the higher rate.
  if (upsample && state.upsample) {
    TALVO_TRY(y, upsample->convtr.forward(y, *state.upsample));
  }
  TALVO_TRY(auto ys, transformer.forward(y, state.transformer));
  return seanet.forward(ys[0], state.seanet);
}

Result<MimiEncoder> MimiEncoder::load(const tensor::WeightView& view, const MimiConfig& c) {
  TALVO_TRY(const MimiDerived derived, Derive(c));
  MimiEncoder e;
  TALVO_TRY(e.seanet, SEANetEncoder::load(view.push("encoder"), SeanetParams(c)));
  TALVO_TRY(e.transformer, LoadTransformer(view.push("encoder_transformer"), c));
  e.frame_size = derived.frame_size;
  if (derived.resample_stride) {
    TALVO_TRY(e.downsample,
              ConvDownsample1d::load(view.push("downsample"), *derived.resample_stride, c.dimension,
                                     c.downsample_channel_wise));
  }
  return e;
}

Result<Tensor> MimiEncoder::encode_to_latent(const Tensor& x) const {
  // Rounds the length up to whole frames: with a frame_size of 400, 1000 samples are padded to
  // 1200 and give 3 latents.
  TALVO_TRY(auto padded, pad_for_conv1d(x, frame_size, frame_size));
  TALVO_TRY(const std::size_t batch, x.dim(0));
  TALVO_TRY(auto sstate, seanet.init_state(batch));
  TALVO_TRY(auto y, seanet.forward(padded, sstate));
  TALVO_TRY(auto tstate, transformer.init_state(batch, 8192));
  TALVO_TRY(auto ys, transformer.forward(y, tstate));
  // Without a resample stride the SEANet output is already at the frame rate.
  if (!downsample) return ys[0];
  return downsample->forward_no_state(ys[0]);
}

}  // namespace talvo
