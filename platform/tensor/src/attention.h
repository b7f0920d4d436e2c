#pragma once

// Attention of up to eight query rows of one head, with the rows in the lanes of the vectors.
// Not part of the public interface.

#include <cstddef>

namespace tensor::kernels {

// Query rows in one call: the lanes of an AVX2 vector.
constexpr std::size_t kAttendLanes = 8;

// One head's operands. Row i of the queries is `width` contiguous floats at q + i · q_row; key j's
// element e is at k[j · k_pos + e · k_dim], the values' likewise; the mask's element (i, j), when
// there is a mask, at mask[i · mask_row + j · mask_col]. Output row i goes to out + i · out_row.
struct AttendHead {
  const float* q = nullptr;
  std::size_t q_row = 0;
  std::size_t rows = 0;  // 1 to kAttendLanes
  std::size_t width = 0;
  std::size_t keys = 0;
  const float* k = nullptr;
  std::size_t k_pos = 0, k_dim = 0;
  const float* v = nullptr;
  std::size_t v_pos = 0, v_dim = 0;
  const float* mask = nullptr;
  std::size_t mask_row = 0, mask_col = 0;
  float scale = 1.0f;
  float* out = nullptr;
  std::size_t out_row = 0;
};

// Floats of scratch AttendLanes needs for `keys` keys of `width` elements.
std::size_t AttendScratchFloats(std::size_t width, std::size_t keys);

// For each row i, with the steps (and so the bits) of the vector matrix products and softmax the
// attention is made of (tensor::matmul, affine, add, softmax_last_dim) whenever their products
// take the tiles (more than four rows):
//   s_j = (Σ_e q_ie k_je) · scale + 0 (+ mask_ij), the sum one fused multiply-add per e in order
//         from 0;
//   w_j = e^(s_j − max s) / Σ_j e^(s_j − max s), the largest score ignoring NaN, the exponential
//         of Activate(kExp), the sum in order of j from 0, then multiplied by its reciprocal;
//   out_ie = Σ_j w_j v_je, one fused multiply-add per j in order from 0.
// With no keys every output is 0. Needs AVX2 and FMA; `scratch` holds AttendScratchFloats.
void AttendLanes(const AttendHead& head, float* scratch);

}  // namespace tensor::kernels
