#pragma once

#include <cstddef>
#include <random>
#include <vector>

#include "tensor/tensor.h"

namespace tensor_bench {

// `n` uniform values in [-1, 1), the same for the same seed.
inline std::vector<float> RandomValues(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// A tensor of such values.
inline tensor::Tensor RandomTensor(const tensor::Dims& dims, unsigned seed) {
  return tensor::Tensor::from_vec(RandomValues(tensor::ElemCount(dims).value(), seed), dims)
      .value();
}

}  // namespace tensor_bench
