/*
 * Builds cosine and sine tables for a run of stream positions, then applies the same tables to
 * queries and keys so both turn by equal angles.
 */
#include "rope.h"

#include <cmath>
#include <vector>

#include "tensor/nn.h"
#include "try.h"

namespace talvo {

tensor::Result<RotaryEmbedding> RotaryEmbedding::make(std::size_t head_dim, std::size_t offset,
                                                      std::size_t t, float max_period) {
  const std::size_t half = head_dim / 2;
  std::vector<float> inv(half);
  for (std::size_t i = 0; i < half; ++i) {
    // With head_dim 4 and max_period 10000, half is 2 and the frequencies are 1 and 0.01; position
    // 3 then gets the angles 3 and 0.03.
    inv[i] = 1.0f / std::pow(max_period, static_cast<float>(i) / static_cast<float>(half));
  }
  std::vector<float> c(t * half), s(t * half);
  for (std::size_t p = 0; p < t; ++p) {
    const float pos = static_cast<float>(offset + p);
    for (std::size_t i = 0; i < half; ++i) {
      const float angle = inv[i] * pos;
      c[p * half + i] = std::cos(angle);
      s[p * half + i] = std::sin(angle);
    }
  }
  RotaryEmbedding r;
  TALVO_TRY(r.cos, tensor::Tensor::from_vec(c, {t, half}));
  TALVO_TRY(r.sin, tensor::Tensor::from_vec(s, {t, half}));
  return r;
}

namespace {

// The time and heads axes are swapped to put time next to the channels for rope_i, then swapped
// back, and the result is made contiguous.
tensor::Result<tensor::Tensor> Rotate(const tensor::Tensor& x, const RotaryEmbedding& r) {
  TALVO_TRY(auto xt, x.transpose(1, 2));
  TALVO_TRY(xt, xt.contiguous());
  TALVO_TRY(auto y, tensor::rope_i(xt, r.cos, r.sin));
  TALVO_TRY(y, y.transpose(1, 2));
  return y.contiguous();
}

}  // namespace

tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> RotaryEmbedding::forward(
    const tensor::Tensor& q, const tensor::Tensor& k) const {
  TALVO_TRY(auto qr, Rotate(q, *this));
  TALVO_TRY(auto kr, Rotate(k, *this));
  return std::pair{std::move(qr), std::move(kr)};
}

}  // namespace talvo
