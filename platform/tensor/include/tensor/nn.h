#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace tensor {

class QMatrix;
class Conv3Minimal;
class ConvTransposePairs;
namespace kernels {
class PackedB;
}

// A weight together with the layout that the matrix products read, made once: a layer that
// runs many steps keeps one of these instead of having every call lay out its weight again.
// With it every row (output step) gets the bits that the plain weight gives it in a product of
// five rows or more, however many rows the call has: up to four rows over the plain weight
// take dot products, which add in another order. Immutable; copies share the layout.
class LaidOutWeight {
 public:
  const Tensor& weight() const { return weight_; }
  std::size_t groups() const { return groups_; }
  // One matrix per group in the products' layout; null when the products read the plain
  // weight (a depthwise or non-f32 one).
  const std::vector<kernels::PackedB>* layout() const { return packed_.get(); }

 protected:
  Tensor weight_;
  std::size_t groups_ = 1;
  std::shared_ptr<const std::vector<kernels::PackedB>> packed_;
};

// A linear layer's weight (out, in), laid out for inputs of many rows.
class LinearWeight : public LaidOutWeight {
 public:
  // Fails when the weight is not two-dimensional.
  static Result<LinearWeight> Pack(const Tensor& weight);
};

// A convolution's weight (Cout, Cin / groups, K), laid out for steps of many output samples.
// With `in_place`, an f32 one of one group is also laid out to be read against the signal in
// place (stride 1, more than 31 output steps): no per-call unfolding of the input. With
// `fewer_products`, an f32 kernel-3 one of one group is also laid out for minimal filtering
// (Conv3Minimal): calls with stride 1, dilation 1 and enough output steps then take half the
// multiplications, their results the plain ones within float rounding rather than their bits.
class Conv1dWeight : public LaidOutWeight {
 public:
  // Fails when the weight is not three-dimensional or `groups` does not divide its output
  // channels.
  static Result<Conv1dWeight> Pack(const Tensor& weight, std::size_t groups, bool in_place = true,
                                   bool fewer_products = false);

  // The in-place layout (output channels in blocks, each tap's weights side by side); null
  // where there is none.
  const std::vector<float>* in_place() const { return in_place_.get(); }
  // The minimal-filtering layout; null where there is none.
  const Conv3Minimal* minimal() const { return minimal_.get(); }
  // The f32 weight with each row's terms in the order the convolution adds them (tap-major:
  // row c holds w[c][i][j] at j · (Cin / groups) + i); null where the kernel is 1 (the plain
  // weight is in that order) or the weight is not f32.
  const std::vector<float>* tap_major() const { return tap_major_.get(); }

 private:
  std::shared_ptr<const std::vector<float>> in_place_;
  std::shared_ptr<const Conv3Minimal> minimal_;
  std::shared_ptr<const std::vector<float>> tap_major_;
};

// A transposed convolution's weight (Cin, Cout / groups, K).
// With `pairs`, an f32 one of one group and an even kernel is also laid out for its stride of
// K / 2 to be run over pairs of input steps: three matrix products for every two steps where
// the plain form takes four, used for inputs long enough to gain. That layout holds three
// matrices of half the weight's size, kept plain and laid out for the products.
class ConvTranspose1dWeight : public LaidOutWeight {
 public:
  // Fails when the weight is not three-dimensional or `groups` does not divide its input
  // channels.
  static Result<ConvTranspose1dWeight> Pack(const Tensor& weight, std::size_t groups,
                                            bool pairs = false);

  // The pairs layout; null where there is none.
  const ConvTransposePairs* pairs() const { return pairs_.get(); }

 private:
  std::shared_ptr<const ConvTransposePairs> pairs_;
};

// y = x · Wᵀ (+ bias), over the last axis of x: x (..., in), W (out, in), bias (out). The
// weight is a plain tensor or a block-quantized matrix (f32 activations; a bf16 input is
// converted and the result rounded back), so layers can be written once over the weight type.
Result<Tensor> linear(const Tensor& x, const Tensor& weight,
                      const std::optional<Tensor>& bias = std::nullopt);
Result<Tensor> linear(const Tensor& x, const QMatrix& weight,
                      const std::optional<Tensor>& bias = std::nullopt);
// The same with a weight laid out beforehand (see LaidOutWeight).
Result<Tensor> linear(const Tensor& x, const LinearWeight& weight,
                      const std::optional<Tensor>& bias = std::nullopt);

// Layer normalisation over the last axis: (x − mean) / sqrt(var + eps) · weight + bias, the
// variance biased (divided by n).
Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps);

// Interleaved rotary embedding: x (b, h, t, d), cos and sin (t, d / 2). Each adjacent pair
// (x[2i], x[2i + 1]) of position p turns by the angle of row p, column i.
Result<Tensor> rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin);

// Single-step scaled dot-product attention over a cache view. q (b, 1, h, d); k and v
// (b, P, h, d), typically a narrowed view of preallocated buffers (read in place). For each
// batch row and head: softmax over the P keys of (q · k_p) · scale, then the weighted sum of
// the v_p. Returns (b, 1, h · d), the heads side by side. With no keys the result is zero.
Result<Tensor> sdpa_step(const Tensor& q, const Tensor& k, const Tensor& v, float scale);

// The query, keys and values of one single-step attention (as sdpa_step takes them).
struct SdpaInput {
  const Tensor& q;
  const Tensor& k;
  const Tensor& v;
};

// sdpa_step of several independent steps (streams run side by side, each over its own keys and
// values) in one parallel pass over all their heads: result i has the bits of
// sdpa_step(steps[i].q, steps[i].k, steps[i].v, scale). The first invalid step fails the call.
Result<std::vector<Tensor>> sdpa_step_each(std::span<const SdpaInput> steps, float scale);

// Scaled dot-product attention of t query rows: q (b, h, t, d); k and v (b, h, P, d), views read
// in place; mask, when given, broadcast to (b, h, t, P). For each batch row, head and query row:
// softmax over the P keys of (q · k_p) · scale + mask, then the weighted sum of the v_p. Returns
// (b, h, t, d), with the bits of
//   matmul(softmax_last_dim(add(affine(matmul(q, kᵀ), scale, 0), mask)), v)
// (which it computes that way when the operands are not all f32 or their shapes differ, with
// the errors of those operations), at any thread count.
Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                    const std::optional<Tensor>& mask);

// The keys each query row may see when they form a band along the stream: row i sees key j when
// j ≤ last + i and, with a window, last + i − window ≤ j. Key `last` is row 0's own position.
// A streaming step of t rows over the m positions held before it is the band {m} (causal), or
// {m, context} for attention that keeps only the last `context` positions.
struct AttentionBand {
  std::size_t last = 0;
  std::optional<std::size_t> window;
};

// The band's additive mask over `keys` keys for rows [first, first + rows): 0 where a row sees a
// key, −∞ elsewhere, row-major.
std::vector<float> band_table(const AttentionBand& band, std::size_t first, std::size_t rows,
                              std::size_t keys);

// sdpa masked by `band`, with the bits of sdpa given band_table(band, 0, t, P) as its mask. That
// table, t × P, is never made whole: the attention takes its rows a few at a time, so that a long
// step (a whole prompt) needs memory for the step's rows and keys, not for their product.
Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                    const AttentionBand& band);

struct Conv1dParams {
  std::size_t stride = 1;
  std::size_t dilation = 1;
  std::size_t groups = 1;
};

// x (B, Cin, T), weight (Cout, Cin / groups, K), bias (Cout); no padding:
// out (B, Cout, (T − (K − 1) · dilation − 1) / stride + 1), zero-length when T is too short.
// Each output sums its terms w[c][i][j] · x[i][s · stride + j · dilation] tap by tap, the input
// channels in order within a tap (except the Conv3Minimal form), so that a few output steps read
// their input as overlapping runs of the signal held step-major.
Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const Conv1dParams& params);
// The same with a weight laid out beforehand (see LaidOutWeight); `params.groups` must be the
// groups it was laid out for.
Result<Tensor> conv1d(const Tensor& x, const Conv1dWeight& weight,
                      const std::optional<Tensor>& bias, const Conv1dParams& params);

// What a convolution does to its output after the bias, in this order: adds `residual` (a
// tensor of the output's shape, when given), then applies ELU with alpha 1 (when `elu` is set).
// The same bits as `add` and `elu` after the convolution.
struct ConvOutput {
  const Tensor* residual = nullptr;
  bool elu = false;
};

// conv1d over a laid-out weight, followed by `then`; f32 operands.
Result<Tensor> conv1d(const Tensor& x, const Conv1dWeight& weight,
                      const std::optional<Tensor>& bias, const Conv1dParams& params,
                      const ConvOutput& then);

struct ConvTranspose1dParams {
  std::size_t stride = 1;
  std::size_t groups = 1;
};

// x (B, Cin, L), weight (Cin, Cout / groups, K), bias (Cout); no padding or output padding:
// out (B, Cout, (L − 1) · stride + K), or zero-length when L is 0.
Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias,
                                const ConvTranspose1dParams& params);
// The same with a weight laid out beforehand, with the same result (within rounding of it where
// the pairs layout runs); `params.groups` must be the groups it was laid out for.
Result<Tensor> conv_transpose1d(const Tensor& x, const ConvTranspose1dWeight& weight,
                                const std::optional<Tensor>& bias,
                                const ConvTranspose1dParams& params);

// One step of a transposed convolution run chunk by chunk, for f32 operands. `overlap`
// (B, Cout, O) holds the last O samples of the previous step's full output with the bias taken
// out. The step's full output (conv_transpose1d's, T samples) gets `overlap` added to its first
// O samples; its first T − O samples are `out` and its last O, bias taken out, the next
// `overlap`. The same bits as conv_transpose1d followed by those additions, with each output
// row finished while in the cache. Needs T ≥ O; an empty input gives an empty `out` and the
// overlap unchanged.
struct ConvTranspose1dStep {
  Tensor out;      // (B, Cout, T − O)
  Tensor overlap;  // (B, Cout, O)
};
Result<ConvTranspose1dStep> conv_transpose1d_step(const Tensor& x,
                                                  const ConvTranspose1dWeight& weight,
                                                  const std::optional<Tensor>& bias,
                                                  const ConvTranspose1dParams& params,
                                                  const Tensor& overlap);

// The instruction set the f32 kernels chose on this machine: "AVX-512", "AVX2" or "scalar".
// Benchmarks print it beside their figures.
const char* F32KernelIsa();

}  // namespace tensor
