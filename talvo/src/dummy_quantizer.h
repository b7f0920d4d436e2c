#pragma once

#include <cstddef>

#include "conv.h"

namespace talvo {

// The codec quantizer's output projection without codebooks: lifts latent frames
// [B, in, F] to the decoder's width [B, out, F] as a kernel-1 convolution.
struct DummyQuantizer {
  Conv1d output_proj;  // weight [out, in, 1], bias [out] when the checkpoint has one
  std::size_t in = 0;
  std::size_t out = 0;

  static tensor::Result<DummyQuantizer> load(const tensor::WeightView& view, std::size_t in,
                                             std::size_t out);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

}  // namespace talvo
