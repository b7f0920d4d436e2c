#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "config.h"
#include "linear.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// x·(scale + 1) + shift, broadcasting.
tensor::Result<tensor::Tensor> modulate(const tensor::Tensor& x, const tensor::Tensor& shift,
                                        const tensor::Tensor& scale);

// Embeds a scalar time: cos/sin of t·freqs (128 frequencies from the checkpoint), two linears
// with SiLU between, then an RMS-style norm with a learned gain.
struct TimestepEmbedder {
  Linear mlp0;  // 256 → D
  Linear mlp2;  // D → D
  tensor::Tensor alpha;
  tensor::Tensor freqs;  // (128)
  TimeRmsNorm norm = TimeRmsNorm::kRmsVar;

  static tensor::Result<TimestepEmbedder> load(const tensor::WeightView& view, std::size_t width,
                                               TimeRmsNorm norm);
  // t (B, 1) → (B, D).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& t) const;
  tensor::Result<tensor::Tensor> normalize(const tensor::Tensor& e) const;
};

// A residual block modulated by the conditioning through adaptive layer normalisation.
struct ResBlock {
  LayerNorm in_ln;  // eps 1e-6
  Linear mlp0;
  Linear mlp2;
  Linear ada;  // D → 3·D: shift, scale, gate
};

struct FinalLayer {
  LayerNorm norm;  // ones and zeros, eps 1e-6
  Linear linear;   // D → out
  Linear ada;      // D → 2·D: shift, scale

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& h, const tensor::Tensor& y) const;
};

// The flow network: the displacement rate of a latent over one integration step, given the
// step's start and end times and the conditioning vector. Always f32.
struct SimpleMLPAdaLN {
  std::array<TimestepEmbedder, 2> time_embed;
  Linear cond_embed;  // d_model → D
  Linear input_proj;  // ldim → D
  std::vector<ResBlock> res_blocks;
  FinalLayer final_layer;
  std::size_t num_time_conds = 2;

  static tensor::Result<SimpleMLPAdaLN> load(const tensor::WeightView& view, std::size_t in,
                                             std::size_t width, std::size_t out,
                                             std::size_t cond_width, std::size_t depth,
                                             TimeRmsNorm norm);
  // v for latent x (B, ldim) from time s to t, cond (B, d_model).
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& cond, const tensor::Tensor& x,
                                         const tensor::Tensor& s, const tensor::Tensor& t) const;
};

// Integrates noise x0 (B, ldim) to a latent in `steps` equal steps from time 0 to 1.
tensor::Result<tensor::Tensor> lsd_decode(const SimpleMLPAdaLN& net, const tensor::Tensor& cond,
                                          const tensor::Tensor& x0, std::size_t steps);

}  // namespace talvo
