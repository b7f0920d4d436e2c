#pragma once

#include <random>
#include <vector>

#include "tensor/tensor.h"

namespace tensor_bench {

// A tensor of uniform values in [-1, 1), the same for the same seed.
inline tensor::Tensor RandomTensor(const tensor::Dims& dims, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(tensor::ElemCount(dims).value());
  for (float& x : v) x = dist(gen);
  return tensor::Tensor::from_vec(v, dims).value();
}

}  // namespace tensor_bench
