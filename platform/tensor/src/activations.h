#pragma once

// Element-wise functions over contiguous f32 arrays, vectorised with AVX2/FMA where the machine
// has it (the same polynomial for every element, so results do not depend on how the array is
// split), and the C library's functions otherwise.

#include <cstddef>

namespace tensor::kernels {

enum class Activation { kExp, kSigmoid, kSilu, kElu, kGeluErf, kGeluTanh };

// out[i] = f(in[i]) for i < n; `alpha` is ELU's. `in` and `out` may be the same array.
void Activate(Activation f, float alpha, const float* in, float* out, std::size_t n);

// A convolution's output pass after its bias: o[i] = residual[i] + o[i] for i < n when
// `residual` is not null, then ELU (alpha 1) over o when `elu`.
void FinishOutput(const float* residual, bool elu, float* o, std::size_t n);

}  // namespace tensor::kernels
