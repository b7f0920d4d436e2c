#include "activations.h"

#include <immintrin.h>

#include <cmath>

#include "gemm.h"

namespace tensor::kernels {
namespace {

float ScalarOf(Activation f, float alpha, float v) {
  switch (f) {
    case Activation::kExp:
      return std::exp(v);
    case Activation::kSigmoid:
      return 1.0f / (1.0f + std::exp(-v));
    case Activation::kSilu:
      return v / (1.0f + std::exp(-v));
    case Activation::kElu:
      return v > 0.0f ? v : alpha * std::expm1(v);
    case Activation::kGeluErf:
      return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
    case Activation::kGeluTanh: {
      constexpr float kC = 0.79788456080286536f;  // √(2/π)
      return 0.5f * v * (1.0f + std::tanh(kC * (v + 0.044715f * v * v * v)));
    }
  }
  return v;
}

// exp(x): x = n·ln2 + r with |r| ≤ ln2/2, exp(r) by a degree-6 polynomial, 2^n by the
// exponent bits (as 2 · 2^(n−1), so that n = 128 stays finite). Results below 2^-124 are 0,
// above the largest float infinity; NaN stays NaN.
__attribute__((target("avx2,fma"))) inline __m256 Exp(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.72283935546875f);
  const __m256 lo = _mm256_set1_ps(-86.0f);
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 under = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  const __m256 over = _mm256_cmp_ps(x, hi, _CMP_GT_OQ);
  const __m256 xc = _mm256_max_ps(_mm256_min_ps(x, hi), lo);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), xc);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(126)), 23);
  __m256 out = _mm256_mul_ps(_mm256_add_ps(p, p), _mm256_castsi256_ps(e));
  out = _mm256_andnot_ps(under, out);
  out = _mm256_blendv_ps(out, _mm256_set1_ps(INFINITY), over);
  return _mm256_blendv_ps(out, x, nan);
}

// erfc(|x|) · sign handling is left to the caller: returns erfc(a) for a ≥ 0, by the
// Chebyshev fit t·exp(−a² + P(t)), t = 1 / (1 + a/2) (relative error below 1.2e-7).
__attribute__((target("avx2,fma"))) inline __m256 ErfcNonNegative(__m256 a) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(a, _mm256_set1_ps(0.5f), one));
  __m256 p = _mm256_set1_ps(0.17087277f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.82215223f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.48851587f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.13520398f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.27886807f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.18628806f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.09678418f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.37409196f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.00002368f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.26551223f));
  return _mm256_mul_ps(t, Exp(_mm256_fnmadd_ps(a, a, p)));
}

__attribute__((target("avx2,fma"))) inline __m256 Apply(Activation f, __m256 alpha, __m256 v) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  switch (f) {
    case Activation::kExp:
      return Exp(v);
    case Activation::kSigmoid:
      return _mm256_div_ps(one, _mm256_add_ps(one, Exp(_mm256_sub_ps(zero, v))));
    case Activation::kSilu:
      return _mm256_div_ps(v, _mm256_add_ps(one, Exp(_mm256_sub_ps(zero, v))));
    case Activation::kElu: {
      const __m256 neg = _mm256_mul_ps(alpha, _mm256_sub_ps(Exp(v), one));
      return _mm256_blendv_ps(neg, v, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    }
    case Activation::kGeluErf: {
      // 0.5·v·(1 + erf(v/√2)) = 0.5·v·erfc(−v/√2), with erfc(−a) = 2 − erfc(a).
      const __m256 s = _mm256_mul_ps(v, _mm256_set1_ps(0.70710678118654752f));
      const __m256 a = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), s);
      const __m256 c = ErfcNonNegative(a);
      const __m256 ec = _mm256_blendv_ps(c, _mm256_sub_ps(_mm256_set1_ps(2.0f), c),
                                         _mm256_cmp_ps(s, zero, _CMP_GT_OQ));
      return _mm256_mul_ps(_mm256_mul_ps(_mm256_set1_ps(0.5f), v), ec);
    }
    case Activation::kGeluTanh: {
      // 0.5·v·(1 + tanh(u)) = v · sigmoid(2u).
      const __m256 v3 = _mm256_mul_ps(_mm256_mul_ps(v, v), v);
      const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.79788456080286536f),
                                     _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), v3, v));
      const __m256 e = Exp(_mm256_mul_ps(_mm256_set1_ps(-2.0f), u));
      return _mm256_div_ps(v, _mm256_add_ps(one, e));
    }
  }
  return v;
}

__attribute__((target("avx2,fma"))) void ActivateAvx2(Activation f, float alpha, const float* in,
                                                      float* out, std::size_t n) {
  const __m256 av = _mm256_set1_ps(alpha);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(out + i, Apply(f, av, _mm256_loadu_ps(in + i)));
  if (i < n) {
    // The tail through the same vector code, so every element gets the same polynomial.
    float buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t j = i; j < n; ++j) buf[j - i] = in[j];
    _mm256_storeu_ps(buf, Apply(f, av, _mm256_loadu_ps(buf)));
    for (std::size_t j = i; j < n; ++j) out[j] = buf[j - i];
  }
}

// ELU of N vectors of eight lanes, in place, with the values of Apply and fewer steps, as Elu512
// takes them: e^x only for lanes at or below 0 (clamped to [-86, 0], so the overflow, underflow
// and NaN blends of Exp drop out; below -86, e^-86 - 1 rounds to -1 as 0 - 1 does), 2^n by the
// exponent bits as in Exp, and alpha 1 multiplying by nothing. A NaN passes through min and max
// as their second operand and through the rest as the operand every step returns, quieted, as in
// Apply. Each step is taken for all N vectors before the next (the same steps, so the same
// values): one vector's steps are a chain of about 50 cycles, longer than the processor looks
// ahead, so vectors taken one after another would wait on it.
template <int N>
__attribute__((target("avx2,fma"), always_inline)) inline void Elu256(__m256* v, __m256 alpha,
                                                                      bool scale) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 zero = _mm256_setzero_ps();
  __m256 xc[N], k[N], r[N], p[N];
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j)
    xc[j] = _mm256_max_ps(_mm256_set1_ps(-86.0f), _mm256_min_ps(zero, v[j]));
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j)
    k[j] = _mm256_round_ps(_mm256_mul_ps(xc[j], _mm256_set1_ps(1.44269504088896341f)),
                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) r[j] = _mm256_fnmadd_ps(k[j], _mm256_set1_ps(0.693359375f), xc[j]);
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) r[j] = _mm256_fnmadd_ps(k[j], _mm256_set1_ps(-2.12194440e-4f), r[j]);
  constexpr float kPoly[] = {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f,
                             5.0000001201e-1f};
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) p[j] = _mm256_set1_ps(1.9875691500e-4f);
#pragma GCC unroll 5
  for (float c : kPoly)
#pragma GCC unroll 8
    for (int j = 0; j < N; ++j) p[j] = _mm256_fmadd_ps(p[j], r[j], _mm256_set1_ps(c));
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j)
    p[j] = _mm256_fmadd_ps(p[j], _mm256_mul_ps(r[j], r[j]), _mm256_add_ps(r[j], one));
#pragma GCC unroll 8
  for (int j = 0; j < N; ++j) {
    const __m256i e =
        _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(k[j]), _mm256_set1_epi32(126)), 23);
    const __m256 neg =
        _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(p[j], p[j]), _mm256_castsi256_ps(e)), one);
    if (scale)
      v[j] =
          _mm256_blendv_ps(_mm256_mul_ps(alpha, neg), v[j], _mm256_cmp_ps(v[j], zero, _CMP_GT_OQ));
    else  // With alpha 1 the choice is a sum, as in Elu512.
      v[j] = _mm256_add_ps(neg, _mm256_max_ps(v[j], zero));
  }
}

// ELU kEluVectors vectors at a time so that their steps overlap; the tail through the same steps.
constexpr int kEluVectors = 4;
__attribute__((target("avx2,fma"))) void EluAvx2(float alpha, const float* in, float* out,
                                                 std::size_t n) {
  const __m256 av = _mm256_set1_ps(alpha);
  const bool scale = alpha != 1.0f;
  std::size_t i = 0;
  for (; i + 8 * kEluVectors <= n; i += 8 * kEluVectors) {
    __m256 y[kEluVectors];
#pragma GCC unroll 8
    for (int j = 0; j < kEluVectors; ++j) y[j] = _mm256_loadu_ps(in + i + 8 * j);
    Elu256<kEluVectors>(y, av, scale);
#pragma GCC unroll 8
    for (int j = 0; j < kEluVectors; ++j) _mm256_storeu_ps(out + i + 8 * j, y[j]);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 y = _mm256_loadu_ps(in + i);
    Elu256<1>(&y, av, scale);
    _mm256_storeu_ps(out + i, y);
  }
  if (i < n) {
    float buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t j = i; j < n; ++j) buf[j - i] = in[j];
    __m256 y = _mm256_loadu_ps(buf);
    Elu256<1>(&y, av, scale);
    _mm256_storeu_ps(buf, y);
    for (std::size_t j = i; j < n; ++j) out[j] = buf[j - i];
  }
}

// ELU of sixteen lanes with the values of Apply and fewer steps: only lanes at or below 0 need
// e^x, so the clamp from above, the overflow lanes and the underflow to 0 drop out (below -86,
// e^-86 - 1 rounds to -1 as 0 - 1 does), 2^n is applied by scaling (exact wherever the result is
// a normal float, as here), and alpha 1 multiplies by nothing. A NaN passes through min and max
// as their second operand and through the rest as the operand every step returns, quieted, as
// in Apply. (Masked forms with every lane set: GCC 12 warns about the "undefined" operand inside
// the plain ones.)
__attribute__((target("avx512f"), always_inline)) inline __m512 Elu512(__m512 v, __m512 alpha,
                                                                       bool scale) {
  constexpr __mmask16 kAll = 0xFFFF;
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 xc =
      _mm512_maskz_max_ps(kAll, _mm512_set1_ps(-86.0f), _mm512_maskz_min_ps(kAll, zero, v));
  const __m512 k =
      _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(xc, _mm512_set1_ps(1.44269504088896341f)),
                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(k, _mm512_set1_ps(0.693359375f), xc);
  r = _mm512_fnmadd_ps(k, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, one));
  const __m512 neg = _mm512_sub_ps(_mm512_maskz_scalef_ps(kAll, p, k), one);
  if (scale)
    return _mm512_mask_mov_ps(_mm512_mul_ps(alpha, neg), _mm512_cmp_ps_mask(v, zero, _CMP_GT_OQ),
                              v);
  // With alpha 1 the choice is a sum: a lane above 0 was clamped to 0, where e^0 - 1 is +0 exactly,
  // and takes +0 + v; a lane at or below 0 takes its e^x - 1 (never -0) + 0; a NaN lane takes its
  // NaN + 0 (max gives its second operand for a NaN).
  return _mm512_add_ps(neg, _mm512_maskz_max_ps(kAll, v, zero));
}

// ELU, the convolution stacks' activation, four vectors at a time so that their steps overlap.
__attribute__((target("avx512f"))) void EluAvx512(float alpha, const float* in, float* out,
                                                  std::size_t n) {
  const __m512 av = _mm512_set1_ps(alpha);
  const bool scale = alpha != 1.0f;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m512 y[4];
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) y[j] = Elu512(_mm512_loadu_ps(in + i + 16 * j), av, scale);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) _mm512_storeu_ps(out + i + 16 * j, y[j]);
  }
  for (; i < n; i += 16) {
    const __mmask16 m =
        n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    _mm512_mask_storeu_ps(out + i, m, Elu512(_mm512_maskz_loadu_ps(m, in + i), av, scale));
  }
}

}  // namespace

void Activate(Activation f, float alpha, const float* in, float* out, std::size_t n) {
  if (ActiveIsa() == Isa::kAvx512 && f == Activation::kElu) return EluAvx512(alpha, in, out, n);
  if (ActiveIsa() == Isa::kAvx2 && f == Activation::kElu) return EluAvx2(alpha, in, out, n);
  if (ActiveIsa() != Isa::kScalar) return ActivateAvx2(f, alpha, in, out, n);
  for (std::size_t i = 0; i < n; ++i) out[i] = ScalarOf(f, alpha, in[i]);
}

void FinishOutput(const float* residual, bool elu, float* o, std::size_t n) {
  if (residual)
    for (std::size_t i = 0; i < n; ++i) o[i] = residual[i] + o[i];
  if (elu) Activate(Activation::kElu, 1.0f, o, o, n);
}

}  // namespace tensor::kernels
