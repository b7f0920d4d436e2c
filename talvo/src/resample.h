#pragma once

#include <cstddef>

#include "conv.h"

namespace talvo {

// A strided convolution from the SEANet frame rate down to the latent frame rate, used once
// over a whole signal (the voice encoder).
struct ConvDownsample1d {
  StreamingConv1d conv;

  // "conv.conv.weight" [dim, dim / groups, 2·stride], groups = dim when channel-wise.
  static tensor::Result<ConvDownsample1d> load(const tensor::WeightView& view, std::size_t stride,
                                               std::size_t dim, bool channel_wise);
  // [B, dim, T] → [B, dim, T / stride], the left context replicating the first sample.
  tensor::Result<tensor::Tensor> forward_no_state(const tensor::Tensor& x) const;
};

// A per-channel transposed convolution from the latent frame rate up to the SEANet frame rate,
// run step by step (the codec decoder).
struct ConvTrUpsample1d {
  StreamingConvTranspose1d convtr;

  // "convtr.convtr.weight" [dim, 1, 2·stride], no bias.
  static tensor::Result<ConvTrUpsample1d> load(const tensor::WeightView& view, std::size_t stride,
                                               std::size_t dim);
};

}  // namespace talvo
