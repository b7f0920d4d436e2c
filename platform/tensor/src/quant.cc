/*
 * Converts rows of floats to and from GGML tensor encodings: half floats, bfloat16 and block
 * formats in which small groups of values share a scale. QuantizeRow and DequantizeRow switch on
 * the type and hand the row to a routine for that format, which walks it block by block, with
 * block sizes taken from kTypes. An encoder finds a block's range, derives a scale, rounds values
 * to integer levels and packs the bits; its decoder must read exactly the same layout. Apart from
 * constants, the only state kept between calls is a cached CPU check.
 */
#include "tensor/quant.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

namespace tensor {

namespace {

// Columns are type, name, values per block, bytes per block and whether the format is
// block-quantized. InfoOf dereferences its lookup unchecked, so a type passed to it needs a row
// here.
constexpr GgmlTypeInfo kTypes[] = {
    {GgmlType::kF32, "f32", 1, 4, false},
    {GgmlType::kF16, "f16", 1, 2, false},
    {GgmlType::kQ4_0, "q4_0", kQK, sizeof(BlockQ4_0), true},
    {GgmlType::kQ4_1, "q4_1", kQK, sizeof(BlockQ4_1), true},
    {GgmlType::kQ5_0, "q5_0", kQK, sizeof(BlockQ5_0), true},
    {GgmlType::kQ5_1, "q5_1", kQK, sizeof(BlockQ5_1), true},
    {GgmlType::kQ8_0, "q8_0", kQK, sizeof(BlockQ8_0), true},
    {GgmlType::kQ8_1, "q8_1", kQK, sizeof(BlockQ8_1), true},
    {GgmlType::kQ4K, "q4_K", kQKK, sizeof(BlockQ4K), true},
    {GgmlType::kQ5K, "q5_K", kQKK, sizeof(BlockQ5K), true},
    {GgmlType::kQ6K, "q6_K", kQKK, sizeof(BlockQ6K), true},
    {GgmlType::kQ8K, "q8_K", kQKK, sizeof(BlockQ8K), true},
    {GgmlType::kBF16, "bf16", 1, 2, false},
};

// Groups whose largest magnitude is below this are treated as zero, which keeps the inverse scales
// from growing huge.
constexpr float kGroupMaxEps = 1e-15f;

// Rounds to the nearest integer, ties to even, for |x| < 2^22 (the formats' ranges).
inline int NearestInt(float x) {
  // 12582912 is 1.5 * 2^23. The sum lies where adjacent floats are 1 apart, so the addition itself
  // rounds, and the low 23 bits then hold x + 2^22. For 2.5 the sum becomes 12582914, the low bits
  // 4194306 and the result 2. This relies on the default rounding mode.
  float v = x + 12582912.f;
  int32_t i;
  std::memcpy(&i, &v, sizeof i);
  // The mask bounds the result to [-2^22, 2^22) for whatever bits come in, NaN included.
  return (i & 0x007fffff) - 0x00400000;
}

// Float to integer by truncation as x86 does it: NaN and values out of the int32 range give
// INT32_MIN instead of undefined behaviour. Level computations narrow the result further.
inline int32_t Trunc(float x) {
  // Both comparisons are false for NaN, so it takes the INT32_MIN branch. The low byte of
  // INT32_MIN is 0, so narrowing it to 8 bits gives level 0.
  return (x > -2147483648.f && x < 2147483648.f) ? static_cast<int32_t>(x) : INT32_MIN;
}

inline float Half(uint16_t h) { return Fp16ToFp32(h); }

// The largest magnitude of a block and the signed value that has it (first one on ties).
inline void SignedAbsMax(const float* x, size_t n, float* amax, float* max) {
  *amax = 0.f;
  *max = 0.f;
  // NaN fails the comparison and is skipped; a block of zeros or NaNs leaves both results at 0.
  for (size_t j = 0; j < n; ++j) {
    const float a = std::fabs(x[j]);
    if (*amax < a) {
      *amax = a;
      *max = x[j];
    }
  }
}

void QuantizeQ4_0(const float* x, BlockQ4_0* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float amax, max;
    SignedAbsMax(x, kQK, &amax, &max);
    // Dividing by -8 puts the value of largest magnitude exactly on level 0, which decodes as -8 *
    // d. With max = 4, d is -0.5: 4 becomes level 0, while -4 would need level 16, is clamped to
    // 15 and decodes to -3.5.
    const float d = max / -8;
    // A zero block has d equal to zero; id = 0 then gives each value level 8, which decodes to 0.
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    for (size_t j = 0; j < kQK / 2; ++j) {
      // The 8.5 is the offset of 8 plus one half, so truncating a positive number rounds to
      // nearest.
      const uint8_t x0 = std::min<int8_t>(15, static_cast<int8_t>(Trunc(x[j] * id + 8.5f)));
      const uint8_t x1 =
          std::min<int8_t>(15, static_cast<int8_t>(Trunc(x[kQK / 2 + j] * id + 8.5f)));
      // Value j takes the low nibble and value j + 16 the high one, the order DequantizeQ4_0
      // expects.
      y[i].qs[j] = x0 | (x1 << 4);
    }
  }
}

void QuantizeQ4_1(const float* x, BlockQ4_1* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float min = FLT_MAX, max = -FLT_MAX;
    for (size_t j = 0; j < kQK; ++j) {
      // The argument order matters: std::min and std::max return their first argument when the
      // comparison fails, so a NaN in x[j] leaves the running value alone.
      min = std::min(min, x[j]);
      max = std::max(max, x[j]);
    }
    // Fifteen steps span the range, with level 0 at min. For a block from -1 to 2, d is 0.2, and
    // the value 1 gives 2 * 5 + 0.5 = 10.5, so level 10, which decodes to 10 * 0.2 - 1 = 1. A
    // constant block has d = 0 and decodes to its min.
    const float d = (max - min) / 15;
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    y[i].m = Fp32ToFp16(min);
    for (size_t j = 0; j < kQK / 2; ++j) {
      const uint8_t x0 = std::min<int8_t>(15, static_cast<int8_t>(Trunc((x[j] - min) * id + 0.5f)));
      const uint8_t x1 =
          std::min<int8_t>(15, static_cast<int8_t>(Trunc((x[kQK / 2 + j] - min) * id + 0.5f)));
      y[i].qs[j] = x0 | (x1 << 4);
    }
  }
}

void QuantizeQ5_0(const float* x, BlockQ5_0* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float amax, max;
    SignedAbsMax(x, kQK, &amax, &max);
    // Same scheme as QuantizeQ4_0 with levels 0 to 31: the value of largest magnitude gets level 0
    // and the opposite extreme is clamped to 31.
    const float d = max / -16;
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    uint32_t qh = 0;
    for (size_t j = 0; j < kQK / 2; ++j) {
      const uint8_t x0 = std::min<int8_t>(31, static_cast<int8_t>(Trunc(x[j] * id + 16.5f)));
      const uint8_t x1 =
          std::min<int8_t>(31, static_cast<int8_t>(Trunc(x[kQK / 2 + j] * id + 16.5f)));
      y[i].qs[j] = (x0 & 0x0F) | ((x1 & 0x0F) << 4);
      // The fifth bit of each level goes to qh: bit j for the first half of the block, bit j + 16
      // for the second. Level 21 is stored as nibble 5 plus a set bit, since 16 + 5 = 21.
      qh |= ((x0 & 0x10u) >> 4) << j;
      qh |= ((x1 & 0x10u) >> 4) << (j + kQK / 2);
    }
    std::memcpy(y[i].qh, &qh, sizeof qh);
  }
}

void QuantizeQ5_1(const float* x, BlockQ5_1* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float min = FLT_MAX, max = -FLT_MAX;
    for (size_t j = 0; j < kQK; ++j) {
      min = std::min(min, x[j]);
      max = std::max(max, x[j]);
    }
    // Thirty-one steps span the range from min; a constant block gives d = 0 and therefore level 0
    // throughout.
    const float d = (max - min) / 31;
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    y[i].m = Fp32ToFp16(min);
    uint32_t qh = 0;
    for (size_t j = 0; j < kQK / 2; ++j) {
      // There is no clamp here. In an ordinary finite block the top value gives about 31.5, which
      // truncates to 31, and the masks below keep five bits in any case.
      const uint8_t x0 = static_cast<uint8_t>(Trunc((x[j] - min) * id + 0.5f));
      const uint8_t x1 = static_cast<uint8_t>(Trunc((x[kQK / 2 + j] - min) * id + 0.5f));
      y[i].qs[j] = (x0 & 0x0F) | ((x1 & 0x0F) << 4);
      qh |= ((x0 & 0x10u) >> 4) << j;
      qh |= ((x1 & 0x10u) >> 4) << (j + kQK / 2);
    }
    std::memcpy(y[i].qh, &qh, sizeof qh);
  }
}

void QuantizeQ8_0(const float* x, BlockQ8_0* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float amax = 0.f;
    for (size_t j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    // Levels are symmetric around zero, so the extremes land on -127 or 127 and no offset is
    // stored.
    const float d = amax / 127;
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    // roundf takes halves away from zero, unlike NearestInt: with d = 1, 2.5 becomes 3, not 2.
    // Swapping the two would change the encoded bytes. If d is so small that 1 / d overflows, the
    // products are infinite or NaN and Trunc leaves level 0.
    for (size_t j = 0; j < kQK; ++j)
      y[i].qs[j] = static_cast<int8_t>(Trunc(std::roundf(x[j] * id)));
  }
}

// Levels are computed as in QuantizeQ8_0; the block also carries the sum of its levels times the
// scale.
void QuantizeQ8_1(const float* x, BlockQ8_1* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQK) {
    float amax = 0.f;
    for (size_t j = 0; j < kQK; ++j) amax = std::max(amax, std::fabs(x[j]));
    const float d = amax / 127;
    const float id = d ? 1.0f / d : 0.0f;
    y[i].d = Fp32ToFp16(d);
    int sum = 0;
    for (size_t j = 0; j < kQK; ++j) {
      y[i].qs[j] = static_cast<int8_t>(Trunc(std::roundf(x[j] * id)));
      sum += y[i].qs[j];
    }
    // The product uses the float d from before its conversion to half, so s can differ slightly
    // from the sum of the decoded values.
    y[i].s = Fp32ToFp16(sum * d);
  }
}

void QuantizeQ8K(const float* x, BlockQ8K* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, x += kQKK) {
    float amax, max;
    SignedAbsMax(x, kQKK, &amax, &max);
    // The zero case is split off because the scale below divides by max. It still runs on to the
    // bsums loop, so those fields get written too.
    if (!amax) {
      y[i].d = 0;
      std::memset(y[i].qs, 0, sizeof y[i].qs);
    } else {
      // The value of largest magnitude maps to -127, so the scale has the opposite sign to it.
      // With max = -2, iscale is 63.5: -2 becomes -127 and 1 becomes 64, the even neighbour of
      // 63.5.
      const float iscale = -127.f / max;
      for (size_t j = 0; j < kQKK; ++j) {
        y[i].qs[j] = static_cast<int8_t>(std::min(127, NearestInt(iscale * x[j])));
      }
      // This scale is stored without the half conversion used for the other formats.
      y[i].d = 1 / iscale;
    }
    // One sum for each run of 16 levels; 16 * 128 = 2048 at most in magnitude, so it fits in
    // int16_t.
    for (size_t j = 0; j < kQKK / 16; ++j) {
      int sum = 0;
      for (size_t l = 0; l < 16; ++l) sum += y[i].qs[j * 16 + l];
      y[i].bsums[j] = static_cast<int16_t>(sum);
    }
  }
}

// Symmetric scale search over `n` values into signed levels [-nmax, nmax), weighted by x^2.
float MakeQxQuants(int n, int nmax, const float* x, int8_t* levels) {
  float max = 0, amax = 0;
  for (int i = 0; i < n; ++i) {
    const float ax = std::fabs(x[i]);
    if (ax > amax) {
      amax = ax;
      max = x[i];
    }
  }
  // Returning here avoids dividing by a tiny max. The caller sees a scale of 0, which makes the
  // group decode to zero whatever its levels are.
  if (amax < kGroupMaxEps) {
    std::memset(levels, 0, n);
    return 0.f;
  }
  // The largest value is aimed at -nmax because the negative side has one level more than the
  // positive. The returned scale can therefore be negative.
  float iscale = -nmax / max;
  float sumlx = 0, suml2 = 0;
  for (int i = 0; i < n; ++i) {
    // Clamped to the signed range and then stored with nmax added, so nmax = 32 gives bytes from 0
    // to 63.
    const int l = std::max(-nmax, std::min(nmax - 1, NearestInt(iscale * x[i])));
    levels[i] = static_cast<int8_t>(l + nmax);
    const float w = x[i] * x[i];
    // These sums give the weighted least-squares fit of x by scale * l: the best scale is sumlx /
    // suml2, and it lowers the error by sumlx^2 / suml2, which is the score kept in best.
    sumlx += w * x[i] * l;
    suml2 += w * l * l;
  }
  float scale = suml2 ? sumlx / suml2 : 0.0f;
  float best = scale * sumlx;
  // Retries the rounding with slightly different inverse scales. For nmax = 32 the numerator goes
  // from 31.1 to 32.9 in steps of 0.1; 0 is skipped because the first pass covered it.
  for (int is = -9; is <= 9; ++is) {
    if (is == 0) continue;
    iscale = -(nmax + 0.1f * is) / max;
    sumlx = suml2 = 0;
    for (int i = 0; i < n; ++i) {
      const int l = std::max(-nmax, std::min(nmax - 1, NearestInt(iscale * x[i])));
      const float w = x[i] * x[i];
      sumlx += w * x[i] * l;
      suml2 += w * l * l;
    }
    // Compares sumlx^2 / suml2 with best, multiplied out to avoid a division. The first test
    // rejects a trial in which no level carries weight.
    if (suml2 > 0 && sumlx * sumlx > best * suml2) {
      // The trial loop kept only sums, so the winning levels are computed again from the same
      // iscale.
      for (int i = 0; i < n; ++i) {
        const int l = NearestInt(iscale * x[i]);
        levels[i] = static_cast<int8_t>(nmax + std::max(-nmax, std::min(nmax - 1, l)));
      }
      scale = sumlx / suml2;
      best = scale * sumlx;
    }
  }
  return scale;
}

// Asymmetric scale-and-min search over `n` values into levels [0, nmax], weighted.
float MakeQkx2Quants(int n, int nmax, const float* x, const float* weights, uint8_t* levels,
                     float* the_min, uint8_t* aux, float rmin, float rdelta, int nstep) {
  float min = x[0], max = x[0];
  float sum_w = weights[0];
  float sum_x = sum_w * x[0];
  for (int i = 1; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
    const float w = weights[i];
    sum_w += w;
    sum_x += w * x[i];
  }
  // The min may not be above 0, so that its negation, returned in the_min, is non-negative and can
  // be packed as an unsigned number.
  if (min > 0) min = 0;
  // After that cap this means a constant block at or below zero. For -3 the levels are 0, the
  // scale is 0 and the_min is 3, which decodes to 0 - 3.
  if (max == min) {
    std::memset(levels, 0, n);
    *the_min = -min;
    return 0.f;
  }
  // The starting candidate spreads the levels over the full range; its weighted squared error is
  // what the trials below must beat.
  float iscale = nmax / (max - min);
  float scale = 1 / iscale;
  float best_error = 0;
  for (int i = 0; i < n; ++i) {
    const int l = NearestInt(iscale * (x[i] - min));
    levels[i] = static_cast<uint8_t>(std::max(0, std::min(nmax, l)));
    const float diff = scale * levels[i] + min - x[i];
    best_error += weights[i] * (diff * diff);
  }
  for (int is = 0; is <= nstep; ++is) {
    // Each trial stretches or shrinks the grid a little. With nmax = 15, rmin = -1, rdelta = 0.1
    // and nstep = 20, the numerator runs from 14 to 16.
    iscale = (rmin + rdelta * is + nmax) / (max - min);
    float sum_l = 0, sum_l2 = 0, sum_xl = 0;
    for (int i = 0; i < n; ++i) {
      const int l = std::max(0, std::min(nmax, NearestInt(iscale * (x[i] - min))));
      aux[i] = static_cast<uint8_t>(l);
      const float w = weights[i];
      sum_l += w * l;
      sum_l2 += w * l * l;
      sum_xl += w * l * x[i];
    }
    // Determinant of the weighted line fit x = scale * l + min. It vanishes, up to rounding, when
    // the levels are equal, and such a trial is skipped because no single line fits best.
    const float det = sum_w * sum_l2 - sum_l * sum_l;
    if (det > 0) {
      float this_scale = (sum_w * sum_xl - sum_x * sum_l) / det;
      float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / det;
      // If the fitted min breaks the cap at 0, it is fixed at 0 and the scale is fitted again
      // alone. Here det > 0 implies sum_l2 is not zero.
      if (this_min > 0) {
        this_min = 0;
        this_scale = sum_xl / sum_l2;
      }
      float cur_error = 0;
      for (int i = 0; i < n; ++i) {
        const float diff = this_scale * aux[i] + this_min - x[i];
        cur_error += weights[i] * (diff * diff);
      }
      // Trial levels stay in aux and are copied only on a strict improvement, so levels, scale and
      // min always belong together.
      if (cur_error < best_error) {
        std::memcpy(levels, aux, n);
        best_error = cur_error;
        scale = this_scale;
        // Later trials compute their grid from this updated min, so the order of the trials
        // affects the result.
        min = this_min;
      }
    }
  }
  *the_min = -min;
  return scale;
}

// Reads the 6-bit scale and min of group j from 12 bytes. Groups 0 to 3 sit in the low six bits of
// bytes 0-3 (scales) and 4-7 (mins). Groups 4 to 7 keep their low nibbles in bytes 8-11 and their
// top two bits in the spare bits of bytes 0-7. Scale 45 of group 5 is 13 in the low nibble of byte
// 9 and 2 in the top of byte 1: 2 * 16 + 13.
inline void ScaleMinK4(int j, const uint8_t* q, uint8_t* d, uint8_t* m) {
  if (j < 4) {
    *d = q[j] & 63;
    *m = q[j + 4] & 63;
  } else {
    *d = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
    *m = (q[j + 4] >> 4) | ((q[j - 0] >> 6) << 4);
  }
}

// The shared first half of the q4_K and q5_K quantizers: per 32-value group a scale and a
// min, packed as 6-bit numbers, then the levels recomputed against the packed values.
void QuantizeKScalesMins(const float* x, int nmax, float rmin, int nstep, uint16_t* d_out,
                         uint16_t* dmin_out, uint8_t* packed, uint8_t* levels) {
  float scales[8], mins[8], weights[32];
  uint8_t aux[32];
  float max_scale = 0, max_min = 0;
  for (int j = 0; j < 8; ++j) {
    float sum_x2 = 0;
    for (int l = 0; l < 32; ++l) sum_x2 += x[32 * j + l] * x[32 * j + l];
    // The weight of a value is the group's root mean square plus its own magnitude, so large
    // values count more while values near zero still count.
    const float av_x = std::sqrt(sum_x2 / 32);
    for (int l = 0; l < 32; ++l) weights[l] = av_x + std::fabs(x[32 * j + l]);
    scales[j] = MakeQkx2Quants(32, nmax, x + 32 * j, weights, levels + 32 * j, &mins[j], aux, rmin,
                               0.1f, nstep);
    if (scales[j] > max_scale) max_scale = scales[j];
    if (mins[j] > max_min) max_min = mins[j];
  }
  // The eight scales share one unit, max_scale / 63, and the mins another; a maximum of 0 gives
  // packed zeros instead of a division by zero.
  const float inv_scale = max_scale > 0 ? 63.f / max_scale : 0.f;
  const float inv_min = max_min > 0 ? 63.f / max_min : 0.f;
  std::memset(packed, 0, 12);
  for (int j = 0; j < 8; ++j) {
    const uint8_t ls =
        std::min<uint8_t>(63, static_cast<uint8_t>(NearestInt(inv_scale * scales[j])));
    const uint8_t lm = std::min<uint8_t>(63, static_cast<uint8_t>(NearestInt(inv_min * mins[j])));
    // The inverse of ScaleMinK4. Groups 0 to 3 must be stored first, as the later groups OR their
    // top two bits into the same bytes.
    if (j < 4) {
      packed[j] = ls;
      packed[j + 4] = lm;
    } else {
      packed[j + 4] = (ls & 0xF) | ((lm & 0xF) << 4);
      packed[j - 4] |= ((ls >> 4) << 6);
      packed[j - 0] |= ((lm >> 4) << 6);
    }
  }
  *d_out = Fp32ToFp16(max_scale / 63.f);
  *dmin_out = Fp32ToFp16(max_min / 63.f);
  // Packing to six bits and to half floats has moved the scale and min, so the levels are chosen
  // again against the values a decoder will see. With d = 0.5 and dm = 1, 0.6 gives 1.6 / 0.5 =
  // 3.2, so level 3, which decodes to 0.5.
  for (int j = 0; j < 8; ++j) {
    uint8_t sc, m;
    ScaleMinK4(j, packed, &sc, &m);
    const float d = Half(*d_out) * sc;
    // With a zero scale the levels have no effect on decoding, so those from the search stay.
    if (!d) continue;
    const float dm = Half(*dmin_out) * m;
    for (int ii = 0; ii < 32; ++ii) {
      const int l = NearestInt((x[32 * j + ii] + dm) / d);
      levels[32 * j + ii] = static_cast<uint8_t>(std::max(0, std::min(nmax, l)));
    }
  }
}

void QuantizeQ4K(const float* x, BlockQ4K* y, size_t nb) {
  uint8_t levels[kQKK];
  for (size_t i = 0; i < nb; ++i, x += kQKK) {
    QuantizeKScalesMins(x, 15, -1.f, 20, &y[i].d, &y[i].dmin, y[i].scales, levels);
    uint8_t* q = y[i].qs;
    for (size_t j = 0; j < kQKK; j += 64, q += 32) {
      // Each 32-byte run holds two groups: the first in the low nibbles, the second in the high
      // ones.
      for (int l = 0; l < 32; ++l) q[l] = levels[j + l] | (levels[j + l + 32] << 4);
    }
  }
}

void QuantizeQ5K(const float* x, BlockQ5K* y, size_t nb) {
  uint8_t levels[kQKK];
  for (size_t i = 0; i < nb; ++i, x += kQKK) {
    QuantizeKScalesMins(x, 31, -0.5f, 15, &y[i].d, &y[i].dmin, y[i].scales, levels);
    uint8_t* qh = y[i].qh;
    uint8_t* ql = y[i].qs;
    // The high bits are only ever ORed in below, so the bytes must start at zero.
    std::memset(qh, 0, sizeof y[i].qh);
    // Each byte of qh collects one bit from eight levels, two per run of 64 values: bits 0 and 1
    // for the first run, 6 and 7 for the last. Hence both masks move by two.
    uint8_t m1 = 1, m2 = 2;
    for (size_t n = 0; n < kQKK; n += 64, ql += 32) {
      for (int j = 0; j < 32; ++j) {
        int l1 = levels[n + j];
        if (l1 > 15) {
          l1 -= 16;
          qh[j] |= m1;
        }
        int l2 = levels[n + j + 32];
        if (l2 > 15) {
          l2 -= 16;
          qh[j] |= m2;
        }
        ql[j] = static_cast<uint8_t>(l1 | (l2 << 4));
      }
      m1 <<= 2;
      m2 <<= 2;
    }
  }
}

void QuantizeQ6K(const float* x, BlockQ6K* y, size_t nb) {
  int8_t levels[kQKK];
  float scales[kQKK / 16];
  for (size_t i = 0; i < nb; ++i, x += kQKK) {
    float max_scale = 0, max_abs_scale = 0;
    for (size_t ib = 0; ib < kQKK / 16; ++ib) {
      const float scale = MakeQxQuants(16, 32, x + 16 * ib, levels + 16 * ib);
      scales[ib] = scale;
      // The scale of largest magnitude is kept with its sign, since MakeQxQuants can return
      // negative scales.
      if (std::fabs(scale) > max_abs_scale) {
        max_abs_scale = std::fabs(scale);
        max_scale = scale;
      }
    }
    if (max_abs_scale < kGroupMaxEps) {
      std::memset(&y[i], 0, sizeof y[i]);
      continue;
    }
    // The largest scale maps to -128, using the full int8_t range. With max_scale = 0.5, iscale is
    // -256 and d is -1/256; a group scale of 0.25 is stored as -64 and comes back as 0.25.
    const float iscale = -128.f / max_scale;
    y[i].d = Fp32ToFp16(1 / iscale);
    for (size_t ib = 0; ib < kQKK / 16; ++ib) {
      y[i].scales[ib] = static_cast<int8_t>(std::min(127, NearestInt(iscale * scales[ib])));
    }
    for (size_t j = 0; j < kQKK / 16; ++j) {
      // As in QuantizeKScalesMins, levels are recomputed against the stored scale; a scale of zero
      // leaves the earlier ones in place.
      const float d = Half(y[i].d) * y[i].scales[j];
      if (!d) continue;
      for (int ii = 0; ii < 16; ++ii) {
        const int l = std::max(-32, std::min(31, NearestInt(x[16 * j + ii] / d)));
        levels[16 * j + ii] = static_cast<int8_t>(l + 32);
      }
    }
    uint8_t* ql = y[i].ql;
    uint8_t* qh = y[i].qh;
    // The levels carry the offset of 32 and lie in 0 to 63, so reading them as unsigned bytes
    // changes nothing.
    const uint8_t* lv = reinterpret_cast<const uint8_t*>(levels);
    // Each run of 128 values fills 64 bytes of low nibbles and 32 bytes of upper bit pairs. Level
    // 39 splits into nibble 7 and pair 2. Values l and l + 64 share a ql byte, and a qh byte
    // serves four values 32 apart.
    for (size_t j = 0; j < kQKK; j += 128, ql += 64, qh += 32) {
      for (int l = 0; l < 32; ++l) {
        const uint8_t q1 = lv[j + l + 0] & 0xF;
        const uint8_t q2 = lv[j + l + 32] & 0xF;
        const uint8_t q3 = lv[j + l + 64] & 0xF;
        const uint8_t q4 = lv[j + l + 96] & 0xF;
        ql[l + 0] = q1 | (q3 << 4);
        ql[l + 32] = q2 | (q4 << 4);
        qh[l] = (lv[j + l] >> 4) | ((lv[j + l + 32] >> 4) << 2) | ((lv[j + l + 64] >> 4) << 4) |
                ((lv[j + l + 96] >> 4) << 6);
      }
    }
  }
}

void DequantizeQ4_0(const BlockQ4_0* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d);
    for (size_t j = 0; j < kQK / 2; ++j) {
      // The nibble is promoted to int before 8 is subtracted, so levels below 8 become negative.
      y[j] = ((x[i].qs[j] & 0x0F) - 8) * d;
      y[j + kQK / 2] = ((x[i].qs[j] >> 4) - 8) * d;
    }
  }
}

void DequantizeQ4_1(const BlockQ4_1* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d), m = Half(x[i].m);
    for (size_t j = 0; j < kQK / 2; ++j) {
      y[j] = (x[i].qs[j] & 0x0F) * d + m;
      y[j + kQK / 2] = (x[i].qs[j] >> 4) * d + m;
    }
  }
}

void DequantizeQ5_0(const BlockQ5_0* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d);
    uint32_t qh;
    std::memcpy(&qh, x[i].qh, sizeof qh);
    for (size_t j = 0; j < kQK / 2; ++j) {
      // Both lines move a level's fifth bit to position 4: h0 from bit j, h1 from bit j + 16. For
      // j = 3, h1 shifts by 15 and brings bit 19 to bit 4.
      const uint8_t h0 = ((qh >> j) << 4) & 0x10;
      const uint8_t h1 = (qh >> (j + 12)) & 0x10;
      y[j] = (((x[i].qs[j] & 0x0F) | h0) - 16) * d;
      y[j + kQK / 2] = (((x[i].qs[j] >> 4) | h1) - 16) * d;
    }
  }
}

void DequantizeQ5_1(const BlockQ5_1* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d), m = Half(x[i].m);
    uint32_t qh;
    std::memcpy(&qh, x[i].qh, sizeof qh);
    for (size_t j = 0; j < kQK / 2; ++j) {
      // Same bit positions as in DequantizeQ5_0, but the level stays unsigned because m supplies
      // the offset.
      const uint8_t h0 = ((qh >> j) << 4) & 0x10;
      const uint8_t h1 = (qh >> (j + 12)) & 0x10;
      y[j] = ((x[i].qs[j] & 0x0F) | h0) * d + m;
      y[j + kQK / 2] = ((x[i].qs[j] >> 4) | h1) * d + m;
    }
  }
}

void DequantizeQ8_0(const BlockQ8_0* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d);
    for (size_t j = 0; j < kQK; ++j) y[j] = x[i].qs[j] * d;
  }
}

void DequantizeQ8_1(const BlockQ8_1* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQK) {
    const float d = Half(x[i].d);
    // The stored sum s is not needed to recover the values.
    for (size_t j = 0; j < kQK; ++j) y[j] = x[i].qs[j] * d;
  }
}

void DequantizeQ8K(const BlockQ8K* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i, y += kQKK) {
    // d is used directly, with no half conversion, matching QuantizeQ8K; bsums is not read.
    for (size_t j = 0; j < kQKK; ++j) y[j] = x[i].d * x[i].qs[j];
  }
}

void DequantizeQ4K(const BlockQ4K* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* q = x[i].qs;
    const float d = Half(x[i].d), min = Half(x[i].dmin);
    int is = 0;
    for (size_t j = 0; j < kQKK; j += 64, q += 32, is += 2) {
      uint8_t sc, m;
      // A 64-value run covers groups is and is + 1. The mins were stored negated, so they are
      // subtracted below.
      ScaleMinK4(is, x[i].scales, &sc, &m);
      const float d1 = d * sc, m1 = min * m;
      ScaleMinK4(is + 1, x[i].scales, &sc, &m);
      const float d2 = d * sc, m2 = min * m;
      // y advances here, value by value, which is why the outer loops do not step it.
      for (int l = 0; l < 32; ++l) *y++ = d1 * (q[l] & 0xF) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * (q[l] >> 4) - m2;
    }
  }
}

void DequantizeQ5K(const BlockQ5K* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i) {
    const uint8_t* ql = x[i].qs;
    const uint8_t* qh = x[i].qh;
    const float d = Half(x[i].d), min = Half(x[i].dmin);
    int is = 0;
    uint8_t u1 = 1, u2 = 2;
    // u1 and u2 follow the masks m1 and m2 of QuantizeQ5K and must shift in step with them.
    for (size_t j = 0; j < kQKK; j += 64, ql += 32, is += 2, u1 <<= 2, u2 <<= 2) {
      uint8_t sc, m;
      ScaleMinK4(is, x[i].scales, &sc, &m);
      const float d1 = d * sc, m1 = min * m;
      ScaleMinK4(is + 1, x[i].scales, &sc, &m);
      const float d2 = d * sc, m2 = min * m;
      for (int l = 0; l < 32; ++l) *y++ = d1 * ((ql[l] & 0xF) + (qh[l] & u1 ? 16 : 0)) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * ((ql[l] >> 4) + (qh[l] & u2 ? 16 : 0)) - m2;
    }
  }
}

void DequantizeQ6K(const BlockQ6K* x, float* y, size_t nb) {
  for (size_t i = 0; i < nb; ++i) {
    const float d = Half(x[i].d);
    const uint8_t* ql = x[i].ql;
    const uint8_t* qh = x[i].qh;
    const int8_t* sc = x[i].scales;
    for (size_t n = 0; n < kQKK; n += 128, y += 128, ql += 64, qh += 32, sc += 8) {
      for (int l = 0; l < 32; ++l) {
        // Scales cover 16 values, so each stretch of 32 uses two, and the stretches start at
        // offsets 0, 2, 4 and 6. For l = 20, is = 1, and value 84 of the run takes scale 5.
        const int is = l / 16;
        const int q1 = static_cast<int8_t>((ql[l + 0] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
        const int q2 = static_cast<int8_t>((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int q3 = static_cast<int8_t>((ql[l + 0] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int q4 = static_cast<int8_t>((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        y[l + 0] = d * sc[is + 0] * q1;
        y[l + 32] = d * sc[is + 2] * q2;
        y[l + 64] = d * sc[is + 4] * q3;
        y[l + 96] = d * sc[is + 6] * q4;
      }
    }
  }
}

// F16C is read from CPUID (leaf 1, ECX bit 29): not every compiler names it for
// __builtin_cpu_supports.
bool CpuHasAvx2F16c() {
  unsigned eax, ebx, ecx, edx;
  // __get_cpuid returns 0 when the CPU lacks the leaf, in which case ecx would hold nothing
  // usable.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  return __builtin_cpu_supports("avx2") && (ecx & (1u << 29));
}

void HalfsToFloatsScalar(const uint8_t* x, float* y, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    uint16_t h;
    // The bytes may be unaligned, so they are copied instead of read through a uint16_t pointer.
    std::memcpy(&h, x + 2 * i, 2);
    y[i] = Fp16ToFp32(h);
  }
}

// The hardware conversion is exact, so it gives the portable conversion's values.
__attribute__((target("avx2,f16c"))) void HalfsToFloatsF16c(const uint8_t* x, float* y, size_t n) {
  size_t i = 0;
  // Eight values at a time with unaligned loads and stores; the scalar routine finishes the
  // remaining 0 to 7. The target attribute permits these instructions in this function alone, so
  // it may run only after the CPU check.
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + 2 * i));
    _mm256_storeu_ps(y + i, _mm256_cvtph_ps(h));
  }
  HalfsToFloatsScalar(x + 2 * i, y + i, n - i);
}

// Half floats at any alignment (weight files) to floats.
void HalfsToFloats(const uint8_t* x, float* y, size_t n) {
  // The check runs once, on first use; initialization of a local static is thread-safe in C++.
  static const bool f16c = CpuHasAvx2F16c();
  if (f16c) return HalfsToFloatsF16c(x, y, n);
  HalfsToFloatsScalar(x, y, n);
}

// Views a raw row as blocks. Nothing checks the match, so the type in the switch must name the
// right Block; the two overloads preserve constness.
template <typename Block>
const Block* As(const void* p) {
  return static_cast<const Block*>(p);
}
template <typename Block>
Block* As(void* p) {
  return static_cast<Block*>(p);
}

}  // namespace

// An id with no row in kTypes yields nullopt, so this is the entry point for numbers that may be
// unknown.
std::optional<GgmlTypeInfo> GgmlTypeFromId(uint32_t id) {
  for (const GgmlTypeInfo& info : kTypes) {
    if (static_cast<uint32_t>(info.type) == id) return info;
  }
  return std::nullopt;
}

GgmlTypeInfo InfoOf(GgmlType type) { return *GgmlTypeFromId(static_cast<uint32_t>(type)); }

std::optional<size_t> RowBytes(GgmlType type, uint64_t n) {
  const GgmlTypeInfo info = InfoOf(type);
  // Blocks cannot be split, so a count that is not a whole number of blocks has no size. 64 values
  // of q8_0 are 2 blocks of 34 bytes, 68 in all.
  if (n % info.block_size != 0) return std::nullopt;
  const uint64_t blocks = n / info.block_size;
  // Dividing the limit instead of multiplying first detects overflow without wrapping.
  if (blocks > std::numeric_limits<size_t>::max() / info.block_bytes) return std::nullopt;
  return static_cast<size_t>(blocks * info.block_bytes);
}

float Fp16ToFp32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {  // infinity, or NaN made quiet as the hardware conversion does
    bits = sign | 0x7F800000 | (mant ? 0x400000 | (mant << 13) : 0);
  } else if (exp != 0) {
    // Adding 112 moves the exponent bias from 15 to 127, and the shift by 13 widens the fraction
    // from 10 to 23 bits. 0x3C00 has exponent 15, which becomes 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float.
    int e = 113;
    // Shifts until the leading one reaches bit 10, lowering the exponent each time. The smallest
    // half, mantissa 1, takes ten shifts: e ends at 103, which stands for 2^-24.
    while (!(mant & 0x400)) {
      mant <<= 1;
      --e;
    }
    bits = sign | (static_cast<uint32_t>(e) << 23) | ((mant & 0x3FF) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint16_t Fp32ToFp16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, sizeof x);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  // With the sign removed, the bit patterns of floats order like their magnitudes, so the range
  // tests can compare integers.
  const uint32_t abs = x & 0x7FFFFFFF;
  if (abs > 0x7F800000) return sign | 0x7E00;   // NaN
  if (abs >= 0x477FF000) return sign | 0x7C00;  // rounds to infinity
  if (abs < 0x38800000) {                       // half subnormal or zero
    if (abs < 0x33000000) return sign;          // below half of the least subnormal
    const uint32_t mant = (abs & 0x7FFFFF) | 0x800000;
    const int shift = 126 - static_cast<int>(abs >> 23);  // 14..24
    // q is the half's mantissa cut off and rem the bits dropped; a tie goes up only if q is odd.
    // Rounding 0x3FF up gives 0x400, which is correctly the smallest normal half.
    const uint32_t q = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    const uint32_t r = q + ((rem > half || (rem == half && (q & 1))) ? 1 : 0);
    return sign | static_cast<uint16_t>(r);
  }
  // Adds just under half a unit when the kept low bit is 0 and exactly half when it is 1, so ties
  // end on an even value. 1 + 1/2048 is 0x3F801000 and yields 0x3C00. A carry out of the fraction
  // raises the exponent as it should.
  const uint32_t r = abs + 0x0FFF + ((abs >> 13) & 1) - 0x38000000;  // rebias, round to even
  return sign | static_cast<uint16_t>(r >> 13);
}

// A bfloat16 is the upper half of a float's bits, so this conversion is exact.
float Bf16ToFp32(uint16_t h) {
  const uint32_t bits = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// y needs room for RowBytes(type, n) bytes and must be aligned for the element or block type. For
// block formats n should be a multiple of the block size, as the division drops a remainder.
void QuantizeRow(GgmlType type, const float* x, void* y, size_t n) {
  const size_t nb = n / InfoOf(type).block_size;
  switch (type) {
    case GgmlType::kQ4_0:
      return QuantizeQ4_0(x, As<BlockQ4_0>(y), nb);
    case GgmlType::kQ4_1:
      return QuantizeQ4_1(x, As<BlockQ4_1>(y), nb);
    case GgmlType::kQ5_0:
      return QuantizeQ5_0(x, As<BlockQ5_0>(y), nb);
    case GgmlType::kQ5_1:
      return QuantizeQ5_1(x, As<BlockQ5_1>(y), nb);
    case GgmlType::kQ8_0:
      return QuantizeQ8_0(x, As<BlockQ8_0>(y), nb);
    case GgmlType::kQ8_1:
      return QuantizeQ8_1(x, As<BlockQ8_1>(y), nb);
    case GgmlType::kQ4K:
      return QuantizeQ4K(x, As<BlockQ4K>(y), nb);
    case GgmlType::kQ5K:
      return QuantizeQ5K(x, As<BlockQ5K>(y), nb);
    case GgmlType::kQ6K:
      return QuantizeQ6K(x, As<BlockQ6K>(y), nb);
    case GgmlType::kQ8K:
      return QuantizeQ8K(x, As<BlockQ8K>(y), nb);
    case GgmlType::kF32:
      // memcpy does not allow null pointers even for zero bytes, so an empty row skips it.
      if (n != 0) std::memcpy(y, x, n * sizeof(float));
      return;
    case GgmlType::kF16:
      for (size_t i = 0; i < n; ++i) static_cast<uint16_t*>(y)[i] = Fp32ToFp16(x[i]);
      return;
    case GgmlType::kBF16:
      // bf16 leaves the switch and is handled by the loop after it.
      break;
  }
  for (size_t i = 0; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, &x[i], sizeof b);
    // A NaN gets its quiet bit set, as dropping the low bits alone could leave an infinity. Other
    // values round to nearest even: 0x3F808000 becomes 0x3F80 and 0x3F818000 becomes 0x3F82.
    const uint16_t h = (b & 0x7FFFFFFF) > 0x7F800000
                           ? static_cast<uint16_t>((b >> 16) | 0x40)
                           : static_cast<uint16_t>((b + 0x7FFF + ((b >> 16) & 1)) >> 16);
    static_cast<uint16_t*>(y)[i] = h;
  }
}

// y receives n floats. The block formats are read through typed pointers and need matching
// alignment, whereas f16 and bf16 are copied from bytes at any address.
void DequantizeRow(GgmlType type, const void* x, float* y, size_t n) {
  const size_t nb = n / InfoOf(type).block_size;
  switch (type) {
    case GgmlType::kQ4_0:
      return DequantizeQ4_0(As<BlockQ4_0>(x), y, nb);
    case GgmlType::kQ4_1:
      return DequantizeQ4_1(As<BlockQ4_1>(x), y, nb);
    case GgmlType::kQ5_0:
      return DequantizeQ5_0(As<BlockQ5_0>(x), y, nb);
    case GgmlType::kQ5_1:
      return DequantizeQ5_1(As<BlockQ5_1>(x), y, nb);
    case GgmlType::kQ8_0:
      return DequantizeQ8_0(As<BlockQ8_0>(x), y, nb);
    case GgmlType::kQ8_1:
      return DequantizeQ8_1(As<BlockQ8_1>(x), y, nb);
    case GgmlType::kQ4K:
      return DequantizeQ4K(As<BlockQ4K>(x), y, nb);
    case GgmlType::kQ5K:
      return DequantizeQ5K(As<BlockQ5K>(x), y, nb);
    case GgmlType::kQ6K:
      return DequantizeQ6K(As<BlockQ6K>(x), y, nb);
    case GgmlType::kQ8K:
      return DequantizeQ8K(As<BlockQ8K>(x), y, nb);
    case GgmlType::kF32:
      if (n != 0) std::memcpy(y, x, n * sizeof(float));
      return;
    case GgmlType::kF16:
      return HalfsToFloats(static_cast<const uint8_t*>(x), y, n);
    case GgmlType::kBF16:
      for (size_t i = 0; i < n; ++i) {
        uint16_t h;
        std::memcpy(&h, static_cast<const uint8_t*>(x) + 2 * i, 2);
        y[i] = Bf16ToFp32(h);
      }
      return;
  }
}

}  // namespace tensor
