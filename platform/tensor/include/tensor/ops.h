#pragma once

#include <cstddef>
#include <span>

#include "tensor/error.h"
#include "tensor/tensor.h"

namespace tensor {

// Element-wise arithmetic with broadcasting (NumPy rules): operands of equal shape combine
// element by element, and axes of length 1 (or missing leading axes) repeat to fit the other
// operand. Both operands have one dtype; bf16 is computed in f32 and rounded once.
Result<Tensor> add(const Tensor& a, const Tensor& b);
Result<Tensor> sub(const Tensor& a, const Tensor& b);
Result<Tensor> mul(const Tensor& a, const Tensor& b);

// x · mul + add, element by element.
Result<Tensor> affine(const Tensor& x, float mul, float add);

// Element-wise functions.
Result<Tensor> sqr(const Tensor& x);
Result<Tensor> rsqrt(const Tensor& x);  // 1 / sqrt(x)
Result<Tensor> cos(const Tensor& x);
Result<Tensor> sin(const Tensor& x);
Result<Tensor> sigmoid(const Tensor& x);
Result<Tensor> silu(const Tensor& x);              // x · sigmoid(x)
Result<Tensor> elu(const Tensor& x, float alpha);  // x > 0 ? x : alpha · (exp(x) − 1)
// elu over f32 values into `out` (of in.size(); may be `in` itself), with the bits elu gives
// them: for a caller that writes the activation into a buffer of its own, on its own thread.
void elu_into(std::span<const float> in, float alpha, std::span<float> out);
Result<Tensor> gelu_erf(const Tensor& x);  // 0.5 · x · (1 + erf(x / √2))
Result<Tensor> gelu_tanh(const Tensor& x);  // 0.5 · x · (1 + tanh(√(2/π) · (x + 0.044715 · x³)))

// Sums over the given axes, keeping each as an axis of length 1. Summing a zero-length axis
// gives 0.
Result<Tensor> sum_keepdim(const Tensor& x, std::span<const std::size_t> axes);

// Softmax over the last axis.
Result<Tensor> softmax_last_dim(const Tensor& x);

// Batched matrix product: a (..., m, k) · b (..., k, n) → (..., m, n); the batch axes
// broadcast. A transposed view as b (e.g. keysᵀ) is read in place, without a copy.
Result<Tensor> matmul(const Tensor& a, const Tensor& b);

}  // namespace tensor
