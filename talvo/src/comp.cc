#include "comp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// ThreadSanitizer instruments the clones' resolver, which the loader runs before the sanitizer
// has started; those builds take the portable loop alone.
#if defined(__SANITIZE_THREAD__)
#define TALVO_PEAK_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVO_PEAK_CLONES
#endif
#endif
#ifndef TALVO_PEAK_CLONES
#define TALVO_PEAK_CLONES __attribute__((target_clones("avx2", "default")))
#endif

namespace talvo::comp {

namespace {

// e^(-1 / (t * 0.001 * sr)) for t > 0, else 0 (instant).
float smoothing_coef(float ms, uint32_t sample_rate) {
  if (!(ms > 0.0f)) return 0.0f;
  return std::exp(-1.0f / (ms * 0.001f * static_cast<float>(sample_rate)));
}

// Delay length in samples, rounded half away from zero; negative or undefined gives none.
std::size_t delay_samples(float ms, uint32_t sample_rate) {
  const float n = std::round(ms * 0.001f * static_cast<float>(sample_rate));
  if (!(n > 0.0f)) return 0;
  // Too long to hold: saturate, so that allocating the line fails as out of memory.
  if (n >= 0x1p63f) return SIZE_MAX;
  return static_cast<std::size_t>(n);
}

float db_to_amplitude(float db) { return std::pow(10.0f, 0.05f * db); }

// The largest |v| of `v`; the limiter calls it for every sample. Four vectors of eight lanes
// of a > b ? a : b (packed max instructions), so that no lane waits on its own latency.
using Float8 = float __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));

TALVO_PEAK_CLONES float peak_abs(std::span<const float> v) {
  const Int8 magnitude_bits = Int8{} + 0x7fffffff;
  Float8 m0 = {}, m1 = {}, m2 = {}, m3 = {};
  std::size_t i = 0;
  for (; i + 32 <= v.size(); i += 32) {
    Int8 b0, b1, b2, b3;
    std::memcpy(&b0, v.data() + i, sizeof b0);
    std::memcpy(&b1, v.data() + i + 8, sizeof b1);
    std::memcpy(&b2, v.data() + i + 16, sizeof b2);
    std::memcpy(&b3, v.data() + i + 24, sizeof b3);
    const Float8 a0 = reinterpret_cast<Float8>(b0 & magnitude_bits);
    const Float8 a1 = reinterpret_cast<Float8>(b1 & magnitude_bits);
    const Float8 a2 = reinterpret_cast<Float8>(b2 & magnitude_bits);
    const Float8 a3 = reinterpret_cast<Float8>(b3 & magnitude_bits);
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
    m2 = a2 > m2 ? a2 : m2;
    m3 = a3 > m3 ? a3 : m3;
  }
  float peak = 0;
  for (; i < v.size(); ++i) {
    const float a = std::fabs(v[i]);
    peak = a > peak ? a : peak;
  }
  for (const Float8& lanes : {m0, m1, m2, m3}) {
    for (int j = 0; j < 8; ++j) peak = lanes[j] > peak ? lanes[j] : peak;
  }
  return peak;
}

}  // namespace

Compressor::Compressor(std::size_t delay, float threshold_db, float ratio, float attack,
                       float release, bool rms)
    : delay_(delay),
      threshold_db_(threshold_db),
      ratio_(ratio),
      attack_(attack),
      release_(release),
      rms_(rms) {}

Compressor Compressor::from_config(uint32_t sample_rate, const CompressorConfig& c) {
  const float ratio = std::isnan(c.ratio) ? 1.0f : std::max(c.ratio, 1.0f);
  return Compressor(delay_samples(c.lookahead_ms, sample_rate), c.threshold_db, ratio,
                    smoothing_coef(c.attack_ms, sample_rate),
                    smoothing_coef(c.release_ms, sample_rate), c.rms);
}

float Compressor::detector(float x) const {
  // A NaN or infinite sample says nothing about the signal's level, and fed to the envelope it
  // would stay there (NaN) for the rest of the stream, switching compression off. It counts as
  // silence: the envelope releases for one sample, as over a gap, and compression goes on with
  // the next sample. A finite sample whose square overflows counts as the largest level. (NaN
  // and the infinities are the magnitudes not at most the largest float: one comparison.)
  constexpr float kMax = std::numeric_limits<float>::max();
  const float a = std::fabs(x);
  if (!(a <= kMax)) return 0.0f;
  return rms_ ? std::min(a * a, kMax) : a;
}

void Compressor::process(std::span<float> samples) {
  // The threshold and the coefficients are held in locals: around the library calls in the
  // loop the compiler would otherwise read each of them again for every sample.
  const float slope = 1.0f / ratio_ - 1.0f;
  const float threshold = threshold_db_, attack = attack_, release = release_;
  const bool delayed = delay_.size() > 0;
  float env = envelope_;
  for (float& x : samples) {
    const float d = detector(x);
    const float k = d > env ? attack : release;
    env = d + k * (env - d);
    const float level = rms_ ? std::sqrt(std::max(env, 0.0f)) : env;
    const float level_db = 20.0f * std::log10(level + 1e-20f);
    const float gain =
        level_db > threshold ? std::pow(10.0f, slope * (level_db - threshold) * 0.05f) : 1.0f;
    x = gain * (delayed ? delay_.push(x) : x);
  }
  envelope_ = env;
}

Limiter::Limiter(std::size_t delay, float ceiling, float release)
    : delay_(delay), ceiling_(ceiling), release_(release) {}

Limiter Limiter::from_config(uint32_t sample_rate, const LimiterConfig& c) {
  return Limiter(delay_samples(c.lookahead_ms, sample_rate),
                 std::pow(10.0f, -0.05f * std::fabs(c.ceiling_db)),
                 smoothing_coef(c.release_ms, sample_rate));
}

void Limiter::process(std::span<float> samples) {
  const bool delayed = delay_.size() > 0;
  float gain = gain_;
  for (float& x : samples) {
    float y = x;
    float peak = std::fabs(x);
    if (delayed) {
      y = delay_.push(x);
      // The sample leaving the line counts too: it is the one the gain is applied to.
      peak = std::max(peak_abs(delay_.contents()), std::fabs(y));
    }
    const float target = peak > ceiling_ ? gain_under(peak) : 1.0f;
    gain = target < gain ? target : target + release_ * (gain - target);
    x = y * gain;
  }
  gain_ = gain;
}

float Limiter::gain_under(float peak) const {
  // ceiling / peak rounds to nearest, so peak times it may land one step above the ceiling.
  // Step the gain down until it does not: rounded products are monotonic, so every sample of
  // at most `peak` times this gain, and times any smaller gain the release moves through,
  // stays at or under the ceiling.
  float g = ceiling_ / peak;
  while (peak * g > ceiling_) g = std::nextafter(g, 0.0f);
  return g;
}

Gain Gain::from_config(const GainConfig& c) { return Gain(db_to_amplitude(c.gain_db)); }

void Gain::process(std::span<float> samples) {
  for (float& x : samples) x *= factor_;
}

Chain Chain::from_modules(std::span<const ModuleConfig> configs, uint32_t sample_rate) {
  Chain chain;
  chain.sample_rate_ = sample_rate;
  chain.modules_.reserve(configs.size());
  for (const ModuleConfig& config : configs) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, CompressorConfig>) {
            chain.modules_.emplace_back(Compressor::from_config(sample_rate, c));
          } else if constexpr (std::is_same_v<C, LimiterConfig>) {
            chain.modules_.emplace_back(Limiter::from_config(sample_rate, c));
          } else {
            chain.modules_.emplace_back(Gain::from_config(c));
          }
        },
        config);
  }
  return chain;
}

void Chain::process(std::span<float> samples) {
  if (samples.empty()) return;
  for (Module& m : modules_) {
    std::visit([&](auto& module) { module.process(samples); }, m);
  }
}

std::size_t Chain::lookahead() const {
  std::size_t n = 0;
  for (const Module& m : modules_) {
    if (const auto* c = std::get_if<Compressor>(&m)) n += c->lookahead();
    if (const auto* l = std::get_if<Limiter>(&m)) n += l->lookahead();
  }
  return n;
}

void DelayCompensated::process(std::vector<float>& samples) {
  chain_.process(samples);
  const std::size_t d = std::min(owed_, samples.size());
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(d));
  owed_ -= d;
}

std::vector<float> DelayCompensated::flush() {
  const std::size_t total = chain_.lookahead();
  if (total <= owed_) return {};
  std::vector<float> tail(total, 0.0f);
  chain_.process(tail);
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(owed_));
  return tail;
}

}  // namespace talvo::comp
