#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

// The output dynamics chain: compressors, limiters and fixed gains applied in place to each
// chunk of a stream's PCM. All arithmetic is 32-bit float.
namespace talvo::comp {

struct CompressorConfig {
  float threshold_db = 0;
  float ratio = 1;
  float attack_ms = 0;
  float release_ms = 0;
  float lookahead_ms = 0;
  bool rms = false;
};

struct LimiterConfig {
  float lookahead_ms = 0;
  float ceiling_db = 0;
  float release_ms = 0;
};

struct GainConfig {
  float gain_db = 0;
};

// One stage of a chain as configured. Every value is accepted: non-positive times respond
// instantly, a non-positive or undefined look-ahead means no delay, ratios below 1 count as 1.
using ModuleConfig = std::variant<CompressorConfig, LimiterConfig, GainConfig>;

// An in-place processor of consecutive chunks of one signal; state carries across calls.
class AudioModule {
 public:
  virtual ~AudioModule() = default;
  virtual void process(std::span<float> samples) = 0;
};

// A fixed-length delay: each sample goes in and the one `size()` samples older comes out,
// zeros first.
class DelayLine {
 public:
  explicit DelayLine(std::size_t n) : buf_(n, 0.0f) {}
  std::size_t size() const { return buf_.size(); }
  float push(float x) {
    const float y = buf_[pos_];
    buf_[pos_] = x;
    if (++pos_ == buf_.size()) pos_ = 0;
    return y;
  }
  std::span<const float> contents() const { return buf_; }

 private:
  std::vector<float> buf_;
  std::size_t pos_ = 0;
};

// A feed-forward compressor. The gain follows an envelope of the newest sample's level (peak or
// RMS) and is applied to the sample `lookahead` older, so it acts before the transient arrives.
// A NaN or infinite sample is passed on (times the gain) but counts as silence for the
// envelope, so it does not stop the compression of the samples after it.
class Compressor final : public AudioModule {
 public:
  static Compressor from_config(uint32_t sample_rate, const CompressorConfig& config);
  void process(std::span<float> samples) override;
  std::size_t lookahead() const { return delay_.size(); }
  float attack_coef() const { return attack_; }
  float release_coef() const { return release_; }
  float ratio() const { return ratio_; }

 private:
  Compressor(std::size_t delay, float threshold_db, float ratio, float attack, float release,
             bool rms);
  // The detector's value of one sample (x² or |x|); 0 for a NaN or infinite sample.
  float detector(float x) const;

  DelayLine delay_;
  float threshold_db_;
  float ratio_;
  float attack_;
  float release_;
  float envelope_ = 0;
  bool rms_;
};

// A peak limiter with instant attack: the gain drops at once to keep the loudest sample of the
// look-ahead window at the ceiling, and recovers with the release time. No output sample's
// magnitude exceeds the ceiling, whatever the input (NaN passes as NaN).
class Limiter final : public AudioModule {
 public:
  static Limiter from_config(uint32_t sample_rate, const LimiterConfig& config);
  void process(std::span<float> samples) override;
  std::size_t lookahead() const { return delay_.size(); }
  float ceiling() const { return ceiling_; }

 private:
  Limiter(std::size_t delay, float ceiling, float release);
  // The largest gain that brings `peak` (above the ceiling) to at most the ceiling.
  float gain_under(float peak) const;

  DelayLine delay_;
  float ceiling_;
  float release_;
  float gain_ = 1;
};

class Gain final : public AudioModule {
 public:
  static Gain from_config(const GainConfig& config);
  void process(std::span<float> samples) override;
  float factor() const { return factor_; }

 private:
  explicit Gain(float factor) : factor_(factor) {}
  float factor_;
};

using Module = std::variant<Compressor, Limiter, Gain>;

// The stages of one stream, in configuration order; each processes a whole chunk before the
// next one starts.
class Chain final : public AudioModule {
 public:
  static Chain from_modules(std::span<const ModuleConfig> configs, uint32_t sample_rate);
  void process(std::span<float> samples) override;

  // Samples by which the chain delays its input: the sum of its compressors' and limiters'
  // look-aheads.
  std::size_t lookahead() const;
  uint32_t sample_rate() const { return sample_rate_; }
  std::span<const Module> modules() const { return modules_; }

 private:
  std::vector<Module> modules_;
  uint32_t sample_rate_ = 0;
};

// A chain at the end of a stream, with its delay hidden: the first lookahead() samples the chain
// puts out are dropped, and flush() returns the held-back tail at the end, so the stream
// delivers exactly as many samples as it was given, time-aligned with its input.
class DelayCompensated {
 public:
  explicit DelayCompensated(Chain chain) : chain_(std::move(chain)), owed_(chain_.lookahead()) {}

  // Runs the chain over `samples` and removes from their front what is still owed.
  void process(std::vector<float>& samples);
  // The tail still inside the chain (the chain run over silence), after the last process().
  std::vector<float> flush();

 private:
  Chain chain_;
  std::size_t owed_;
};

}  // namespace talvo::comp
