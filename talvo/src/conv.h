#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo {

// How the left context of a streaming convolution's very first step is filled.
enum class PadMode { kConstant, kReplicate };

struct Conv1d {
  tensor::Tensor weight;  // [out, in / groups, kernel]
  std::optional<tensor::Tensor> bias;
  // The weight laid out for steps of many output samples, when the owner asked for it.
  std::optional<tensor::Conv1dWeight> laid_out;
};

// The last K input samples a streaming convolution needs besides a step's new input.
struct StreamingConv1dState {
  tensor::Tensor context;  // [B, in_channels, K]
  bool first = true;
  // Scratch for a step's whole input, the context followed by the new samples, kept from step
  // to step so that streaming allocates nothing once the step length settles. Its contents
  // are written before every read; copies of the state each take their own on the next step.
  std::shared_ptr<tensor::Storage> window;
};

// A causal convolution run chunk by chunk: feeding a signal in pieces whose lengths are
// multiples of the stride gives the samples of one pass over the whole signal.
struct StreamingConv1d {
  Conv1d conv;
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t kernel_size = 1;
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;
  PadMode pad_mode = PadMode::kConstant;

  // Reads "conv.weight" [out, in / groups, kernel] (and "conv.bias" [out]) under `view`.
  // Refuses zero sizes and a groups count that does not divide both channel counts.
  static tensor::Result<StreamingConv1d> load(const tensor::WeightView& view,
                                              std::size_t in_channels, std::size_t out_channels,
                                              std::size_t kernel_size, std::size_t stride,
                                              std::size_t dilation, PadMode pad_mode,
                                              std::size_t groups, bool bias);

  // K = (kernel − 1)·dilation + 1 − stride, or 0 when the stride is longer than the receptive
  // field (such a layer needs no past samples).
  std::size_t context_len() const;
  // Lays the weight out once for the products of steps over many samples, for a layer run
  // step by step; the results stay the same. `long_steps`: also for steps of more than 31
  // output samples (a second copy of the weight). `fewer_products`: a kernel-3 layer of
  // dilation 1 and stride 1 also takes half the products on long steps
  // (tensor::Conv1dWeight), its results then the same within float rounding.
  tensor::Result<void> lay_out(bool long_steps = true, bool fewer_products = false);
  tensor::Result<StreamingConv1dState> init_state(std::size_t batch) const;
  // x [B, in, T] → [B, out, T / stride] for T a multiple of the stride. The state changes
  // only when the step succeeds.
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         StreamingConv1dState& state) const;
  // forward of ELU(x) (alpha 1), with the same result and state, the activation written
  // straight into the step's input window instead of a tensor of its own.
  tensor::Result<tensor::Tensor> forward_elu(const tensor::Tensor& x,
                                             StreamingConv1dState& state) const;
  // forward (of ELU(x) when `elu_in`) with `then` applied to its output: a residual of the
  // output's shape added, then ELU. The result and state of those operations one after
  // another, done while each stretch of the output is in the cache. f32 only.
  tensor::Result<tensor::Tensor> forward_then(const tensor::Tensor& x, StreamingConv1dState& state,
                                              bool elu_in, const tensor::ConvOutput& then) const;

 private:
  tensor::Result<tensor::Tensor> Step(const tensor::Tensor& x, StreamingConv1dState& state,
                                      bool elu, const tensor::ConvOutput& then) const;
  // The convolution of a whole step input, context included, followed by `then`.
  tensor::Result<tensor::Tensor> Convolve(const tensor::Tensor& x,
                                          const tensor::ConvOutput& then) const;
};

struct ConvTranspose1d {
  // [in, out / groups, kernel], laid out for the products once, when the layer is built.
  tensor::ConvTranspose1dWeight weight;
  std::optional<tensor::Tensor> bias;
};

// The tail of the previous output that later input still adds to, bias taken out.
struct StreamingConvTr1dState {
  tensor::Tensor overlap;  // [B, out_channels, kernel − stride]
};

// A transposed convolution run chunk by chunk: each step of L frames emits L·stride samples
// and keeps the kernel − stride samples that the next frames still overlap.
struct StreamingConvTranspose1d {
  ConvTranspose1d convtr;
  std::size_t stride = 1;
  std::size_t kernel_size = 1;
  std::size_t in_channels = 0;
  std::size_t out_channels = 0;
  std::size_t groups = 1;

  // Reads "convtr.weight" [in, out / groups, kernel] (and "convtr.bias" [out]) under `view`.
  // Refuses zero sizes, a kernel shorter than the stride and groups that do not divide both
  // channel counts.
  static tensor::Result<StreamingConvTranspose1d> load(const tensor::WeightView& view,
                                                       std::size_t in_channels,
                                                       std::size_t out_channels,
                                                       std::size_t kernel_size, std::size_t stride,
                                                       std::size_t groups, bool bias);

  // Also lays the weight out to run over pairs of input steps (three products for every two
  // steps where the plain form takes four), used by steps long enough to gain; results stay
  // within rounding of the plain ones. Needs one group and a kernel of twice the stride (other
  // layers keep the plain layout alone); costs three matrices of half the weight's size, twice.
  tensor::Result<void> lay_out_pairs();
  tensor::Result<StreamingConvTr1dState> init_state(std::size_t batch) const;
  tensor::Result<tensor::Tensor> forward(const tensor::Tensor& x,
                                         StreamingConvTr1dState& state) const;
};

// Pads the time axis at its end with zeros so that a convolution of `kernel_size` and `stride`
// covers it with whole frames (with kernel = stride: up to the next multiple of the stride).
tensor::Result<tensor::Tensor> pad_for_conv1d(const tensor::Tensor& x, std::size_t kernel_size,
                                              std::size_t stride);

}  // namespace talvo
