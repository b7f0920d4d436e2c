// The output dynamics chain per decoded chunk (1920 samples at 24 kHz, one codec frame) against
// a plain reference loop of the same arithmetic: per-sample std::max over the limiter's delay
// line and a modulo-indexed ring. Ratios below 1 mean ours is faster.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "comp.h"

namespace {

using talvo::comp::Chain;
using talvo::comp::CompressorConfig;
using talvo::comp::GainConfig;
using talvo::comp::LimiterConfig;
using talvo::comp::ModuleConfig;

constexpr uint32_t kRate = 24000;
constexpr std::size_t kChunk = 1920;

// The fixed seed gives both benchmarks the same noise. Its level follows |sin(0.0005 i)|, which
// repeats about every 6283 samples, so loudness swings several times within the 30720 samples.
std::vector<float> Speechlike() {
  std::mt19937 gen(1);
  std::normal_distribution<float> n(0.0f, 0.2f);
  std::vector<float> v(kChunk * 16);
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = n(gen) * (0.3f + 0.7f * std::fabs(std::sin(static_cast<float>(i) * 0.0005f)));
  }
  return v;
}

// The reference: the algorithm written out as directly as it reads.
class Reference {
 public:
  Reference(const std::vector<ModuleConfig>& configs, uint32_t sr) {
    for (const auto& c : configs) stages_.push_back(Stage::Make(c, sr));
  }
  void process(std::vector<float>& v) {
    for (Stage& s : stages_) s.process(v);
  }

 private:
  struct Stage {
    int kind = 0;  // 0 compressor, 1 limiter, 2 gain
    std::vector<float> line;
    std::size_t pos = 0;
    // A limiter keeps its smoothed gain in `gain`, starting from 1 and carried across chunks; a
    // gain stage stores its fixed factor in the same field.
    float threshold = 0, ratio = 1, attack = 0, release = 0, env = 0, ceiling = 1, gain = 1;
    bool rms = false;

    // The share of the old value kept per sample: 5 ms at 24 kHz is 120 samples, so exp(-1/120) ≈
    // 0.992. Zero or negative times give 0, which means no smoothing and avoids a division by
    // zero.
    static float Coef(float ms, uint32_t sr) {
      return ms > 0 ? std::exp(-1.0f / (ms * 0.001f * sr)) : 0;
    }
    static Stage Make(const ModuleConfig& c, uint32_t sr) {
      Stage s;
      if (auto* k = std::get_if<CompressorConfig>(&c)) {
        s.kind = 0;
        s.line.assign(
            static_cast<std::size_t>(std::max(0.0f, std::round(k->lookahead_ms * 0.001f * sr))),
            0.0f);
        s.threshold = k->threshold_db;
        s.ratio = std::max(k->ratio, 1.0f);
        s.attack = Coef(k->attack_ms, sr);
        s.release = Coef(k->release_ms, sr);
        s.rms = k->rms;
      } else if (auto* l = std::get_if<LimiterConfig>(&c)) {
        s.kind = 1;
        s.line.assign(
            static_cast<std::size_t>(std::max(0.0f, std::round(l->lookahead_ms * 0.001f * sr))),
            0.0f);
        // The sign of the ceiling is ignored: -1 and 1 dB both give about 0.891.
        s.ceiling = std::pow(10.0f, -0.05f * std::fabs(l->ceiling_db));
        s.release = Coef(l->release_ms, sr);
      } else {
        s.kind = 2;
        s.gain = std::pow(10.0f, 0.05f * std::get<GainConfig>(c).gain_db);
      }
      return s;
    }
    // Reads the oldest sample before overwriting it, so the delay is line.size() samples. Callers
    // must rule out an empty line first, since the modulo would divide by zero.
    float Delay(float x) {
      const float y = line[pos];
      line[pos] = x;
      pos = (pos + 1) % line.size();
      return y;
    }
    void process(std::vector<float>& v) {
      for (float& x : v) {
        if (kind == 0) {
          const float d = rms ? x * x : std::fabs(x);
          env = d + (d > env ? attack : release) * (env - d);
          const float level = rms ? std::sqrt(std::max(env, 0.0f)) : env;
          const float db = 20.0f * std::log10(level + 1e-20f);
          // With threshold -24 and ratio 3, a level of -12 dB is 12 dB over, so the gain is (1/3 -
          // 1) * 12 = -8 dB, a factor of about 0.398.
          const float g = db > threshold
                              ? std::pow(10.0f, (1.0f / ratio - 1.0f) * (db - threshold) * 0.05f)
                              : 1.0f;
          x = g * (line.empty() ? x : Delay(x));
        } else if (kind == 1) {
          float y = x, peak = std::fabs(x);
          if (!line.empty()) {
            y = Delay(x);
            // `y` has just left the line and `x` has entered it, so the peak covers line.size() +
            // 1 samples. At 100 ms this scans 2400 values per sample.
            peak = std::fabs(y);
            for (float s : line) peak = std::max(peak, std::fabs(s));
          }
          const float target = peak > ceiling ? ceiling / peak : 1.0f;
          // Drops take effect at once and only recovery is smoothed, so the gain stays at or below
          // the target. A peak of 1.782 against a ceiling of 0.891 gives 0.5.
          gain = target < gain ? target : target + release * (gain - target);
          x = y * gain;
        } else {
          x *= gain;
        }
      }
    }
  };
  std::vector<Stage> stages_;
};

// The case numbers must stay in step with the order of `kLabels` and the DenseRange(0, 3) of both
// benchmarks.
std::vector<ModuleConfig> Configs(int which) {
  switch (which) {
    case 0:
      return {LimiterConfig{5, -1, 50}};
    case 1:
      return {LimiterConfig{100, -1, 50}};
    case 2:
      return {CompressorConfig{-24, 3, 5, 80, 5, false}};
    default:
      return {CompressorConfig{-24, 3, 5, 80, 5, true}, GainConfig{6}, LimiterConfig{5, -1, 50}};
  }
}

const char* Label(int which) {
  static const char* kLabels[] = {"limiter 5 ms", "limiter 100 ms", "compressor 5 ms",
                                  "compressor+gain+limiter"};
  return kLabels[which];
}

template <typename Processor>
void Run(benchmark::State& state, Processor& p) {
  static const std::vector<float> signal = Speechlike();
  std::vector<float> chunk(kChunk);
  std::size_t at = 0;
  for (auto _ : state) {
    // Processing overwrites the chunk in place, so each iteration needs a fresh copy; its cost
    // falls on both benchmarks alike.
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(at), kChunk, chunk.begin());
    p.process(chunk);
    benchmark::DoNotOptimize(chunk.data());
    at = (at + kChunk) % signal.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kChunk));
  state.SetLabel(Label(static_cast<int>(state.range(0))));
}

void BM_Chain(benchmark::State& state) {
  Chain chain = Chain::from_modules(Configs(static_cast<int>(state.range(0))), kRate);
  struct Adapter {
    Chain& c;
    void process(std::vector<float>& v) { c.process(v); }
  } a{chain};
  Run(state, a);
}

void BM_Reference(benchmark::State& state) {
  Reference ref(Configs(static_cast<int>(state.range(0))), kRate);
  Run(state, ref);
}

BENCHMARK(BM_Chain)->DenseRange(0, 3);
BENCHMARK(BM_Reference)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
