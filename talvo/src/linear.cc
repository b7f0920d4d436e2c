/*
 * Loads linear and layer-norm parameters from a weight view by the shapes the caller gives, and
 * runs a linear layer on whichever weight form it holds.
 */
#include "linear.h"

#include "try.h"

namespace talvo {

tensor::Result<Linear> Linear::load(const tensor::WeightView& view, std::size_t in, std::size_t out,
                                    bool bias, std::optional<tensor::GgmlType> quant) {
  Linear l;
  l.in = in;
  l.out = out;
  // The variant's type is settled here; forward later picks the matching product by it.
  if (quant) {
    TALVO_TRY(l.weight, view.get_quantized("weight", out, in, *quant));
  } else {
    TALVO_TRY(l.weight, view.get({out, in}, "weight"));
  }
  if (bias) {
    TALVO_TRY(l.bias, view.get({out}, "bias"));
  }
  return l;
}

tensor::Result<void> Linear::lay_out() {
  // Only a plain tensor matches, so a repeated call, or one on a quantized weight, changes
  // nothing.
  if (const auto* plain = std::get_if<tensor::Tensor>(&weight)) {
    TALVO_TRY(weight, tensor::LinearWeight::Pack(*plain));
  }
  return {};
}

tensor::Result<tensor::Tensor> Linear::forward(const tensor::Tensor& x) const {
  return std::visit([&](const auto& w) { return tensor::linear(x, w, bias); }, weight);
}

tensor::Result<LayerNorm> LayerNorm::load(const tensor::WeightView& view, std::size_t dim,
                                          float eps) {
  LayerNorm n;
  n.eps = eps;
  TALVO_TRY(n.weight, view.get({dim}, "weight"));
  TALVO_TRY(n.bias, view.get({dim}, "bias"));
  return n;
}

}  // namespace talvo
