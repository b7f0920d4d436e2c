#include "conv.h"

#include <cmath>
#include <string>
#include <vector>

#include "tensor/nn.h"
#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

base::Unexpected<tensor::Error> BadLayer(const tensor::WeightView& view, const std::string& what) {
  return base::Unexpected(tensor::Error::Msg("the convolution at `" + view.prefix() + "` " + what));
}

Result<void> CheckGroups(const tensor::WeightView& view, std::size_t in, std::size_t out,
                         std::size_t groups) {
  if (in == 0 || out == 0) return BadLayer(view, "has no channels");
  if (groups == 0 || in % groups != 0 || out % groups != 0) {
    return BadLayer(view, "has " + std::to_string(groups) + " groups, which do not divide its " +
                              std::to_string(in) + " input and " + std::to_string(out) +
                              " output channels");
  }
  return {};
}

}  // namespace

Result<StreamingConv1d> StreamingConv1d::load(const tensor::WeightView& view,
                                              std::size_t in_channels, std::size_t out_channels,
                                              std::size_t kernel_size, std::size_t stride,
                                              std::size_t dilation, PadMode pad_mode,
                                              std::size_t groups, bool bias) {
  TALVO_CHECK(CheckGroups(view, in_channels, out_channels, groups));
  if (kernel_size == 0 || stride == 0 || dilation == 0) {
    return BadLayer(view, "has a zero kernel size, stride or dilation");
  }
  StreamingConv1d c;
  c.stride = stride;
  c.dilation = dilation;
  c.kernel_size = kernel_size;
  c.in_channels = in_channels;
  c.out_channels = out_channels;
  c.groups = groups;
  c.pad_mode = pad_mode;
  const tensor::WeightView cv = view.push("conv");
  TALVO_TRY(c.conv.weight, cv.get({out_channels, in_channels / groups, kernel_size}, "weight"));
  if (bias) {
    TALVO_TRY(c.conv.bias, cv.get({out_channels}, "bias"));
  }
  return c;
}

std::size_t StreamingConv1d::context_len() const {
  const std::size_t field = (kernel_size - 1) * dilation + 1;
  return field > stride ? field - stride : 0;
}

Result<StreamingConv1dState> StreamingConv1d::init_state(std::size_t batch) const {
  StreamingConv1dState s;
  TALVO_TRY(s.context, Tensor::zeros({batch, in_channels, context_len()}));
  return s;
}

Result<Tensor> StreamingConv1d::forward(const Tensor& x, StreamingConv1dState& state) const {
  TALVO_TRY(auto xd, x.dims3());
  TALVO_TRY(const std::size_t k, state.context.dim(2));
  Tensor input = x;
  if (k > 0) {
    Tensor context = state.context;
    if (pad_mode == PadMode::kReplicate && state.first) {
      if (xd[2] == 0) return Tensor::zeros({xd[0], out_channels, 0});
      TALVO_TRY(auto first, x.narrow(2, 0, 1));
      TALVO_TRY(context, first.broadcast_as({xd[0], xd[1], k}));
    }
    TALVO_TRY(input, Tensor::cat(std::vector<Tensor>{context, x}, 2));
  }
  TALVO_TRY(auto out, tensor::conv1d(input, conv.weight, conv.bias, {stride, dilation, groups}));
  if (k > 0) {
    TALVO_TRY(auto tail, input.narrow(2, input.dims()[2] - k, k));
    TALVO_TRY(state.context, tail.contiguous());
    if (pad_mode == PadMode::kReplicate) state.first = false;
  }
  return out;
}

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::load(
    const tensor::WeightView& view, std::size_t in_channels, std::size_t out_channels,
    std::size_t kernel_size, std::size_t stride, std::size_t groups, bool bias) {
  TALVO_CHECK(CheckGroups(view, in_channels, out_channels, groups));
  if (stride == 0 || kernel_size < stride) {
    return BadLayer(view, "has kernel size " + std::to_string(kernel_size) + " and stride " +
                              std::to_string(stride) +
                              "; streaming needs a stride from 1 to the kernel size");
  }
  StreamingConvTranspose1d c;
  c.stride = stride;
  c.kernel_size = kernel_size;
  c.in_channels = in_channels;
  c.out_channels = out_channels;
  c.groups = groups;
  const tensor::WeightView cv = view.push("convtr");
  TALVO_TRY(c.convtr.weight, cv.get({in_channels, out_channels / groups, kernel_size}, "weight"));
  if (bias) {
    TALVO_TRY(c.convtr.bias, cv.get({out_channels}, "bias"));
  }
  return c;
}

Result<StreamingConvTr1dState> StreamingConvTranspose1d::init_state(std::size_t batch) const {
  StreamingConvTr1dState s;
  TALVO_TRY(s.overlap, Tensor::zeros({batch, out_channels, kernel_size - stride}));
  return s;
}

Result<Tensor> StreamingConvTranspose1d::forward(const Tensor& x,
                                                 StreamingConvTr1dState& state) const {
  TALVO_TRY(auto xd, x.dims3());
  TALVO_TRY(const std::size_t o, state.overlap.dim(2));
  if (xd[2] == 0) return Tensor::zeros({xd[0], out_channels, 0});
  TALVO_TRY(auto y, tensor::conv_transpose1d(x, convtr.weight, convtr.bias, {stride, groups}));
  if (o == 0) return y;
  const std::size_t t = y.dims()[2];
  if (t < o) {
    return base::Unexpected(
        tensor::Error::ShapeMismatch("transposed convolution output too short"));
  }
  TALVO_TRY(auto head, y.narrow(2, 0, o));
  TALVO_TRY(head, tensor::add(head, state.overlap));
  TALVO_CHECK(y.slice_set(head, 2, 0));
  TALVO_TRY(auto tail, y.narrow(2, t - o, o));
  if (convtr.bias) {
    TALVO_TRY(auto b, convtr.bias->reshape({out_channels, 1}));
    TALVO_TRY(tail, tensor::sub(tail, b));
  } else {
    TALVO_TRY(tail, tail.contiguous());
  }
  TALVO_TRY(auto out, y.narrow(2, 0, t - o));
  state.overlap = std::move(tail);
  return out;
}

Result<Tensor> pad_for_conv1d(const Tensor& x, std::size_t kernel_size, std::size_t stride) {
  TALVO_TRY(auto d, x.dims3());
  const std::size_t len = d[2];
  if (stride == 0) return x;
  double n = std::ceil((static_cast<double>(len) - static_cast<double>(kernel_size)) /
                           static_cast<double>(stride) +
                       1.0);
  if (!(n > 0)) n = 0;
  std::size_t ideal;
  if (n == 0) {
    ideal = kernel_size > stride ? kernel_size - stride : 0;
  } else {
    ideal = (static_cast<std::size_t>(n) - 1) * stride + kernel_size;
  }
  if (ideal <= len) return x;
  TALVO_TRY(auto zeros, Tensor::zeros({d[0], d[1], ideal - len}));
  return Tensor::cat(std::vector<Tensor>{x, zeros}, 2);
}

}  // namespace talvo
