#pragma once

#include <cstdint>
#include <vector>

namespace executorch::extension::llm {

// Picks the next token from a row of logits. Temperature 0 takes the arg-max (the first
// maximum on ties); otherwise the logits are divided by the temperature, turned into
// probabilities by softmax and sampled, restricted to the smallest set of tokens whose
// probability reaches `topp` when 0 < topp < 1. The logits are modified in place.
class Sampler {
 public:
  Sampler(int32_t vocab_size, float temperature, float topp, unsigned long long rng_seed);

  // T is float, executorch::aten::Half or executorch::aten::BFloat16.
  template <typename T>
  int32_t sample(T* logits);

 private:
  struct ProbIndex {
    float prob;
    int32_t index;
  };

  float NextUniform();
  int32_t SampleMultinomial(const float* probabilities, float coin) const;
  int32_t SampleTopP(const float* probabilities, float coin);

  int32_t vocab_size_;
  float inv_temperature_;
  float topp_;
  unsigned long long rng_state_;
  std::vector<float> probabilities_;
  std::vector<ProbIndex> candidates_;
};

}  // namespace executorch::extension::llm
