#pragma once

#include <cstddef>
#include <vector>

namespace tensor {

// A kernel-3, stride-1, dilation-1 convolution of one group by minimal filtering: every run of
// kTile output steps of an (output, input) channel pair takes kPoints products instead of
// 3 · kTile. The input of each run is transformed into kPoints values (sums and differences of
// its kTile + 2 samples), the weight once into kPoints values per pair, the products summed
// over the input channels point by point (kernels::ConvRows), and the output transform adds the
// points back into kTile outputs.
//
// Results are the plain convolution's within float rounding, not its bits: each output is off
// by at most about (Cin + 10) · 2⁻²⁴ · Σ_c Σ_ξ |A(i, ξ)| · |G|·|w_c|(ξ) · |Bᵀ|·|x_c|(ξ)
// (see Conv3MinimalBounds). The bits do not depend on the thread count or the instruction
// set; they depend on where the runs start, which is the first output step of a call: a signal
// convolved in pieces differs from one pass within that rounding. A range of the time axis whose
// input holds a sample of magnitude 2⁶⁴ or more, infinite or NaN takes the plain products (the
// in-place path's bits), so such samples reach only the outputs that read them.
//
// Immutable after LayOut; shared by threads.
class Conv3Minimal {
 public:
  static constexpr std::size_t kTile = 4;
  static constexpr std::size_t kPoints = kTile + 2;

  // `w` is the f32 weight (cout, cin, 3), contiguous.
  static Conv3Minimal LayOut(std::size_t cout, std::size_t cin, const float* w);

  // Whether a call of `t_out` output steps over `cin` input channels runs faster this way than
  // in place (measured).
  static bool Gains(std::size_t t_out, std::size_t cin);

  std::size_t cout() const { return cout_; }
  std::size_t cin() const { return cin_; }

  // out (batch, cout, t − 2) from x (batch, cin, t), t ≥ 3, all contiguous f32. Then, per
  // element and in this order: + bias[o] (when not null), + residual (same shape as out, when
  // not null), ELU with alpha 1 (with `elu`). Runs over the thread pool.
  void Run(const float* x, std::size_t batch, std::size_t t, const float* bias,
           const float* residual, bool elu, float* out) const;

 private:
  std::size_t cout_ = 0, cin_ = 0;
  // Point ξ's weight (cout × cin) laid out by kernels::LayOutConvRows, at ξ · point_floats_.
  std::vector<float> u_;
  std::size_t point_floats_ = 0;
  // The weight laid out for the plain products in place (kernels::ConvRows), for ranges whose
  // input holds infinite, NaN or huge samples.
  std::vector<float> in_place_;
};

// The rounding bound above for every output of one batch row, computed in double from the
// operands w (cout, cin, 3) and x (cin, t): element o · (t − 2) + s is output step s of
// output channel o. Fewer than three steps have no output, so no bound.
std::vector<double> Conv3MinimalBounds(const float* w, std::size_t cin, std::size_t cout,
                                       const float* x, std::size_t t);

}  // namespace tensor
