#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "config.h"
#include "dummy_quantizer.h"
#include "resample.h"
#include "seanet.h"
#include "transformer.h"

namespace talvo {

// One stream's codec decoder state. Copies share tensor storage; every step replaces state
// tensors instead of writing into them, so a copy decodes from where it was copied.
struct MimiDecoderState {
  SEANetDecoderState seanet;
  StreamingTransformerState transformer;
  std::optional<StreamingConvTr1dState> upsample;

  MimiDecoderState clone() const { return *this; }
};

// The codec's synthesis half: latent frames to audio, step by step. Read-only after loading
// and shared by every stream of the model.
struct MimiDecoder {
  SEANetDecoder seanet;
  DummyQuantizer quantizer;
  ProjectedTransformer transformer;
  std::optional<ConvTrUpsample1d> upsample;
  std::uint64_t sample_rate = 0;
  double frame_rate = 0;
  std::size_t samples_per_frame = 0;

  // Loads "decoder", "quantizer", "decoder_transformer" and (when the SEANet rate differs
  // from the frame rate) "upsample" under `view`. Refuses configurations whose derived rates
  // do not exist (see DeriveMimi). An absent `gelu` means erf here.
  static tensor::Result<MimiDecoder> load(const tensor::WeightView& view, const MimiConfig& config);
  tensor::Result<MimiDecoderState> init_state(std::size_t batch, std::size_t seq_budget) const;
  // x [B, dimension, F] (already projected by the quantizer) → [B, channels, F·samples_per_frame].
  tensor::Result<tensor::Tensor> decode_from_latent_step(const tensor::Tensor& x,
                                                         MimiDecoderState& state) const;
};

// The codec's analysis half, run over a whole recording at once.
struct MimiEncoder {
  SEANetEncoder seanet;
  ProjectedTransformer transformer;
  std::optional<ConvDownsample1d> downsample;
  std::size_t frame_size = 0;

  static tensor::Result<MimiEncoder> load(const tensor::WeightView& view, const MimiConfig& config);
  // audio [B, channels, T] → latents [B, dimension, ⌈T / frame_size⌉].
  tensor::Result<tensor::Tensor> encode_to_latent(const tensor::Tensor& x) const;
};

}  // namespace talvo
