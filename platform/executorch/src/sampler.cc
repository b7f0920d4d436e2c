/*
 * Picks a token index from a row of logits, either by arg-max or by a random draw from the
 * softmax. sample is the entry point: it scales the logits, normalizes them into probabilities_,
 * draws one number from NextUniform and hands both to SampleMultinomial or SampleTopP. Because the
 * generator state advances by one draw per random sample, equal seeds and equal inputs give equal
 * sequences. Arg-max draws nothing.
 */
#include "executorch/extension/llm/sampler/sampler.h"

#include <algorithm>
#include <cmath>

#include "executorch/runtime/core/exec_aten/exec_aten.h"

namespace executorch::extension::llm {

// A temperature of 0 is stored as an inverse of 0, which sample reads as the request for arg-max;
// this also avoids the division by zero.
Sampler::Sampler(int32_t vocab_size, float temperature, float topp, unsigned long long rng_seed)
    : vocab_size_(vocab_size),
      inv_temperature_(temperature != 0.0f ? 1.0f / temperature : 0.0f),
      topp_(topp),
      rng_state_(rng_seed) {}

// xorshift64*; the top 24 bits of a 32-bit draw give a float in [0, 1).
float Sampler::NextUniform() {
  rng_state_ ^= rng_state_ >> 12;
  rng_state_ ^= rng_state_ << 25;
  rng_state_ ^= rng_state_ >> 27;
  // A float has 24 significant bits, so dividing all 32 bits could round up to 1.0. With 24 bits
  // the largest result is 16777215 / 16777216.
  const auto draw = static_cast<uint32_t>((rng_state_ * 0x2545F4914F6CDD1DULL) >> 32);
  return static_cast<float>(draw >> 8) / 16777216.0f;
}

int32_t Sampler::SampleMultinomial(const float* probabilities, float coin) const {
  float cumulative = 0.0f;
  for (int32_t i = 0; i < vocab_size_; ++i) {
    cumulative += probabilities[i];
    if (coin < cumulative) return i;
  }
  return vocab_size_ - 1;  // rounding left the coin above the last sum
}

int32_t Sampler::SampleTopP(const float* probabilities, float coin) {
  // Tokens below (1 - topp) / (n - 1) cannot be in the nucleus; skip them before sorting.
  const float cutoff = (1.0f - topp_) / static_cast<float>(std::max(vocab_size_ - 1, 1));
  candidates_.clear();
  for (int32_t i = 0; i < vocab_size_; ++i) {
    if (probabilities[i] >= cutoff) candidates_.push_back({probabilities[i], i});
  }
  // Stability keeps equally likely tokens in index order, so the result does not depend on the
  // sort implementation.
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const ProbIndex& a, const ProbIndex& b) { return a.prob > b.prob; });
  float cumulative = 0.0f;
  // Defaults to the last candidate in case rounding keeps the sum from ever passing topp_.
  size_t last = candidates_.empty() ? 0 : candidates_.size() - 1;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    cumulative += candidates_[i].prob;
    if (cumulative > topp_) {
      last = i;
      break;
    }
  }
  if (candidates_.empty()) return 0;
  // Scaling the coin by the kept mass renormalizes without dividing. For candidates 0.5, 0.3, 0.15
  // and topp 0.7 the sum stops at 0.8 with two kept, and a coin of 0.75 gives 0.6, which selects
  // the second.
  const float r = coin * cumulative;
  float running = 0.0f;
  for (size_t i = 0; i <= last; ++i) {
    running += candidates_[i].prob;
    if (r < running) return candidates_[i].index;
  }
  return candidates_[last].index;
}

template <typename T>
int32_t Sampler::sample(T* logits) {
  if (vocab_size_ <= 0) return 0;
  if (inv_temperature_ == 0.0f) {
    int32_t best = 0;
    float best_value = static_cast<float>(logits[0]);
    for (int32_t i = 1; i < vocab_size_; ++i) {
      const float value = static_cast<float>(logits[i]);
      // The strict comparison keeps the first of several equal maxima.
      if (value > best_value) {
        best = i;
        best_value = value;
      }
    }
    return best;
  }
  probabilities_.resize(static_cast<size_t>(vocab_size_));
  float max_value = -INFINITY;
  for (int32_t i = 0; i < vocab_size_; ++i) {
    const float scaled = static_cast<float>(logits[i]) * inv_temperature_;
    // The scaled value is written back, so the caller's logits are changed on this path and must
    // be refilled before another call. The arg-max path leaves them as they were.
    logits[i] = static_cast<T>(scaled);
    probabilities_[i] = scaled;
    max_value = std::max(max_value, scaled);
  }
  float sum = 0.0f;
  for (float& p : probabilities_) {
    // Subtracting the maximum keeps finite inputs at or below zero, so exp cannot overflow and the
    // largest term is 1. Logits 0 and log 4 become 0.25 and 1, then 0.2 and 0.8 after division by
    // 1.25.
    p = std::exp(p - max_value);
    sum += p;
  }
  for (float& p : probabilities_) p /= sum;
  const float coin = NextUniform();
  // A topp_ outside the open range from 0 to 1 turns the nucleus cut off.
  if (topp_ <= 0.0f || topp_ >= 1.0f) return SampleMultinomial(probabilities_.data(), coin);
  return SampleTopP(probabilities_.data(), coin);
}

// The template body is in this source file, so other files can link against just the types
// instantiated here.
template int32_t Sampler::sample<float>(float* logits);
template int32_t Sampler::sample<::executorch::aten::Half>(::executorch::aten::Half* logits);
template int32_t Sampler::sample<::executorch::aten::BFloat16>(
    ::executorch::aten::BFloat16* logits);

}  // namespace executorch::extension::llm
