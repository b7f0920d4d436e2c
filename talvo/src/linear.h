#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

#include "tensor/nn.h"
#include "tensor/qmatrix.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// A linear layer y = x·Wᵀ (+ b) over the last axis, W stored (out, in) as a plain tensor, as a
// plain tensor laid out for inputs of many rows, or as GGML blocks. Layers are written once
// over the weight type: only the loader differs.
struct Linear {
  std::variant<tensor::Tensor, tensor::LinearWeight, tensor::QMatrix> weight;
  std::optional<tensor::Tensor> bias;
  std::size_t in = 0;
  std::size_t out = 0;

  // Reads "<view>.weight" (and "<view>.bias" with `bias`). With `quant` the weight is taken as
  // blocks of that type (quantized on loading when the file holds floats).
  static tensor::Result<Linear> load(const tensor::WeightView& view, std::size_t in,
                                     std::size_t out, bool bias,
                                     std::optional<tensor::GgmlType> quant = std::nullopt);

  // Lays out a plain weight once for the products over many rows (tensor::LinearWeight), for a
  // layer that runs steps of several rows; the results stay the same. Other weights stay as
  // they are.
  tensor::Result<void> lay_out();

  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x) const;
};

// Layer normalisation over the last axis with weight and bias.
struct LayerNorm {
  tensor::Tensor weight;
  tensor::Tensor bias;
  float eps = 1e-5f;

  static tensor::Result<LayerNorm> load(const tensor::WeightView& view, std::size_t dim, float eps);
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x) const {
    return tensor::layer_norm(x, weight, bias, eps);
  }
};

}  // namespace talvo
