#pragma once

#include <cstddef>
#include <utility>

#include "tensor/tensor.h"

namespace talvo {

// Rotary position embedding for the positions one transformer step adds: cos and sin tables
// of shape (t, head_dim / 2), row p for stream position offset + p. Built once per step and
// shared by all its layers.
struct RotaryEmbedding {
  tensor::Tensor cos;
  tensor::Tensor sin;

  // inv[i] = 1 / max_period^(i / half) and angle = inv[i] · (offset + p), all in f32.
  static tensor::Result<RotaryEmbedding> make(std::size_t head_dim, std::size_t offset,
                                              std::size_t t, float max_period);

  // Rotates adjacent channel pairs (2i, 2i + 1) of q and k, both (batch, t, heads, head_dim).
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> forward(const tensor::Tensor& q,
                                                                    const tensor::Tensor& k) const;
};

}  // namespace talvo
