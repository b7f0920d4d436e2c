/*
 * Wraps the streaming convolutions for rate changes by a factor of stride, with a kernel of twice
 * that length, so neighbouring windows overlap by half.
 */
#include "resample.h"

#include "try.h"

namespace talvo {

tensor::Result<ConvDownsample1d> ConvDownsample1d::load(const tensor::WeightView& view,
                                                        std::size_t stride, std::size_t dim,
                                                        bool channel_wise) {
  ConvDownsample1d d;
  // A group count of dim gives each channel its own kernel, while 1 lets the channels mix.
  TALVO_TRY(d.conv, StreamingConv1d::load(view.push("conv"), dim, dim, 2 * stride, stride, 1,
                                          PadMode::kReplicate, channel_wise ? dim : 1, false));
  return d;
}

tensor::Result<tensor::Tensor> ConvDownsample1d::forward_no_state(const tensor::Tensor& x) const {
  TALVO_TRY(const std::size_t batch, x.dim(0));
  // The state is created here and dropped on return, so no context passes between calls.
  TALVO_TRY(auto state, conv.init_state(batch));
  return conv.forward(x, state);
}

tensor::Result<ConvTrUpsample1d> ConvTrUpsample1d::load(const tensor::WeightView& view,
                                                        std::size_t stride, std::size_t dim) {
  ConvTrUpsample1d u;
  TALVO_TRY(u.convtr, StreamingConvTranspose1d::load(view.push("convtr"), dim, dim, 2 * stride,
                                                     stride, dim, false));
  return u;
}

}  // namespace talvo
