/*
 * Loads a kernel-1 projection from a checkpoint view and applies it as a convolution with default
 * options, handing tensor failures back to the caller.
 */
#include "dummy_quantizer.h"

#include "tensor/nn.h"
#include "try.h"

namespace talvo {

tensor::Result<DummyQuantizer> DummyQuantizer::load(const tensor::WeightView& view, std::size_t in,
                                                    std::size_t out) {
  DummyQuantizer q;
  q.in = in;
  q.out = out;
  const tensor::WeightView pv = view.push("output_proj");
  TALVO_TRY(q.output_proj.weight, pv.get({out, in, 1}, "weight"));
  // Without a stored bias the field keeps its default value.
  if (pv.contains("bias")) {
    TALVO_TRY(q.output_proj.bias, pv.get({out}, "bias"));
  }
  return q;
}

tensor::Result<tensor::Tensor> DummyQuantizer::forward(const tensor::Tensor& x) const {
  return tensor::conv1d(x, output_proj.weight, output_proj.bias, {});
}

}  // namespace talvo
