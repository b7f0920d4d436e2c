/*
 * Runs convolutions and transposed convolutions over a signal that arrives in chunks, with what
 * one chunk leaves for the next held in a state the caller owns. A layer is loaded, optionally has
 * its weight laid out for faster products, and then serves any number of streams, each with its
 * own init_state result. The forward calls of the plain convolution all go through Step, which
 * joins the kept input samples with the new ones, hands them to Convolve and saves the tail. The
 * transposed form instead carries over output samples that later input still adds to.
 */
#include "conv.h"

#include <algorithm>
#include <cmath>
#include <span>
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

// Zero channels are refused first because 0 is divisible by any group count and would pass the
// next test. There, the zero test on groups has to precede the remainders. With 6 inputs and 4
// outputs, 2 groups pass and 3 do not.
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
  // A zero kernel would make kernel_size − 1 wrap around in context_len.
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

// A kernel of 3 with dilation 2 and stride 1 spans 5 samples and keeps 4. The comparison comes
// before the subtraction because the sizes are unsigned.
std::size_t StreamingConv1d::context_len() const {
  const std::size_t field = (kernel_size - 1) * dilation + 1;
  return field > stride ? field - stride : 0;
}

Result<void> StreamingConv1d::lay_out(bool long_steps, bool fewer_products) {
  TALVO_TRY(conv.laid_out,
            tensor::Conv1dWeight::Pack(conv.weight, groups, long_steps, fewer_products));
  return {};
}

// Under kConstant the zeros act as silence before the signal; under kReplicate the first step that
// has samples ignores them. The batch size is fixed from here on whenever there is context, since
// Step compares it with the input.
Result<StreamingConv1dState> StreamingConv1d::init_state(std::size_t batch) const {
  StreamingConv1dState s;
  TALVO_TRY(s.context, Tensor::zeros({batch, in_channels, context_len()}));
  return s;
}

Result<Tensor> StreamingConv1d::Convolve(const Tensor& x, const tensor::ConvOutput& then) const {
  const tensor::Conv1dParams params{stride, dilation, groups};
  if (conv.laid_out) {
    if (!then.residual && !then.elu) return tensor::conv1d(x, *conv.laid_out, conv.bias, params);
    return tensor::conv1d(x, *conv.laid_out, conv.bias, params, then);
  }
  // Without a laid-out weight the follow-up operations run one by one. The residual must be added
  // before the ELU, which is not linear.
  TALVO_TRY(auto y, tensor::conv1d(x, conv.weight, conv.bias, params));
  if (then.residual) {
    TALVO_TRY(y, tensor::add(*then.residual, y));
  }
  if (then.elu) {
    TALVO_TRY(y, tensor::elu(y, 1.0f));
  }
  return y;
}

Result<Tensor> StreamingConv1d::forward(const Tensor& x, StreamingConv1dState& state) const {
  return Step(x, state, false, {});
}

Result<Tensor> StreamingConv1d::forward_elu(const Tensor& x, StreamingConv1dState& state) const {
  return Step(x, state, true, {});
}

Result<Tensor> StreamingConv1d::forward_then(const Tensor& x, StreamingConv1dState& state,
                                             bool elu_in, const tensor::ConvOutput& then) const {
  return Step(x, state, elu_in, then);
}

Result<Tensor> StreamingConv1d::Step(const Tensor& x, StreamingConv1dState& state, bool elu,
                                     const tensor::ConvOutput& then) const {
  TALVO_TRY(auto xd, x.dims3());
  TALVO_TRY(const std::size_t k, state.context.dim(2));
  // A layer without context leaves the state untouched and needs no window.
  if (k == 0) {
    if (!elu) return Convolve(x, then);
    TALVO_TRY(const auto activated, tensor::elu(x, 1.0f));
    return Convolve(activated, then);
  }
  const bool replicate = pad_mode == PadMode::kReplicate && state.first;
  // There is no first sample to replicate yet. Returning early keeps state.first set, so the next
  // chunk with samples fills the context.
  if (replicate && xd[2] == 0) return Tensor::zeros({xd[0], out_channels, 0});
  // Each channel of each batch entry is one row: k old samples followed by the new ones.
  const std::size_t rows = xd[0] * xd[1], width = k + xd[2];
  if (x.dtype() != tensor::DType::kF32 || state.context.dtype() != tensor::DType::kF32 ||
      state.context.dims() != tensor::Dims{xd[0], xd[1], k}) {
    return base::Unexpected(tensor::Error::ShapeMismatch(
        "streaming convolution: input " + tensor::DimsString(x.dims()) + " against context " +
        tensor::DimsString(state.context.dims()) + " (both f32)"));
  }
  // The loops below step through raw memory row by row, which needs densely packed data.
  TALVO_TRY(const auto xc, x.contiguous());
  TALVO_TRY(const auto ctx, state.context.contiguous());
  // The window is reused unless a copy of this state still holds it.
  if (!state.window || state.window->elems() != rows * width || state.window.use_count() > 1) {
    TALVO_TRY(state.window, tensor::Storage::Allocate(tensor::DType::kF32, rows * width, false));
  }
  float* w = static_cast<float*>(state.window->mutable_data());
  const float* xs = static_cast<const float*>(xc.raw_data());
  const float* cs = static_cast<const float*>(ctx.raw_data());
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = w + r * width;
    const std::span<const float> in(xs + r * xd[2], xd[2]);
    if (elu) {
      tensor::elu_into(in, 1.0f, std::span<float>(row + k, xd[2]));
    } else {
      std::copy(in.begin(), in.end(), row + k);
    }
    // This must follow the writing of the new samples, since row[k] is the first of them, already
    // activated when elu is set.
    if (replicate) {
      std::fill(row, row + k, row[k]);
    } else {
      std::copy(cs + r * k, cs + (r + 1) * k, row);
    }
  }
  Tensor out;
  {
    TALVO_TRY(const auto input, Tensor::from_storage(state.window, {xd[0], xd[1], width}));
    TALVO_TRY(out, Convolve(input, then));
  }
  // The last k samples of each row become the next context, so chunk lengths must be multiples of
  // the stride. With a field of 4 and stride 2, 3 new samples give one output and the next window
  // starts at sample 3 instead of 2. The tail comes from the window, so after an ELU step it holds
  // activated values, and one stream should not mix both kinds of step.
  TALVO_TRY(auto tail, tensor::Storage::Allocate(tensor::DType::kF32, rows * k, false));
  float* ts = static_cast<float*>(tail->mutable_data());
  for (std::size_t r = 0; r < rows; ++r) {
    // With k = 2 and one new sample the window has 3, and samples 1 and 2 are kept: one old, one
    // new.
    std::copy(w + r * width + xd[2], w + (r + 1) * width, ts + r * k);
  }
  TALVO_TRY(state.context, Tensor::from_storage(std::move(tail), {xd[0], xd[1], k}));
  if (pad_mode == PadMode::kReplicate) state.first = false;
  return out;
}

Result<StreamingConvTranspose1d> StreamingConvTranspose1d::load(
    const tensor::WeightView& view, std::size_t in_channels, std::size_t out_channels,
    std::size_t kernel_size, std::size_t stride, std::size_t groups, bool bias) {
  TALVO_CHECK(CheckGroups(view, in_channels, out_channels, groups));
  // The overlap holds kernel_size − stride samples, which would wrap for a shorter kernel. Equal
  // sizes are fine and leave an empty overlap.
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
  TALVO_TRY(auto weight, cv.get({in_channels, out_channels / groups, kernel_size}, "weight"));
  TALVO_TRY(c.convtr.weight, tensor::ConvTranspose1dWeight::Pack(weight, groups));
  if (bias) {
    TALVO_TRY(c.convtr.bias, cv.get({out_channels}, "bias"));
  }
  return c;
}

Result<void> StreamingConvTranspose1d::lay_out_pairs() {
  // Layers that do not qualify report success and keep their layout, so callers need not check
  // first.
  if (groups != 1 || kernel_size != 2 * stride) return {};
  TALVO_TRY(convtr.weight, tensor::ConvTranspose1dWeight::Pack(convtr.weight.weight(), 1, true));
  return {};
}

Result<StreamingConvTr1dState> StreamingConvTranspose1d::init_state(std::size_t batch) const {
  StreamingConvTr1dState s;
  TALVO_TRY(s.overlap, Tensor::zeros({batch, out_channels, kernel_size - stride}));
  return s;
}

Result<Tensor> StreamingConvTranspose1d::forward(const Tensor& x,
                                                 StreamingConvTr1dState& state) const {
  TALVO_TRY(auto xd, x.dims3());
  if (xd[2] == 0) return Tensor::zeros({xd[0], out_channels, 0});
  // With kernel 4 and stride 2, 3 frames span 8 samples: 6 are emitted and 2 become the new
  // overlap. The state is replaced only after the step succeeds.
  TALVO_TRY(auto step, tensor::conv_transpose1d_step(x, convtr.weight, convtr.bias,
                                                     {stride, groups}, state.overlap));
  state.overlap = std::move(step.overlap);
  return std::move(step.out);
}

Result<Tensor> pad_for_conv1d(const Tensor& x, std::size_t kernel_size, std::size_t stride) {
  TALVO_TRY(auto d, x.dims3());
  const std::size_t len = d[2];
  if (stride == 0) return x;
  // Counts the frames needed, rounded up: length 10 with kernel and stride 4 gives 2.5, so 3
  // frames, 12 samples and 2 zeros. Doubles are used because the length may be below the kernel
  // size, where an unsigned difference would wrap.
  double n = std::ceil((static_cast<double>(len) - static_cast<double>(kernel_size)) /
                           static_cast<double>(stride) +
                       1.0);
  if (!(n > 0)) n = 0;
  std::size_t ideal;
  // This is the formula below for zero frames, written apart because n − 1 would wrap.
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
