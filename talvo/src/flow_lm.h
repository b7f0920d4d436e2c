#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "attention_state.h"
#include "conditioners.h"
#include "config.h"
#include "linear.h"
#include "mlp.h"
#include "tensor/quant.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"
#include "tok/tokenizer.h"
#include "transformer.h"

namespace talvo {

// The noise source of generation: the next value of a sequence. One thread at a time.
class Rng {
 public:
  virtual ~Rng() = default;
  virtual float sample() = 0;
};

// mean + std·z with z standard normal from a fixed algorithm (xoshiro256** seeded through
// splitmix64, Box–Muller in double precision), so a seed gives the same sequence in every
// process and with every standard library.
class NormalRng final : public Rng {
 public:
  NormalRng(std::uint64_t seed, float mean, float std);
  float sample() override;

 private:
  std::uint64_t NextU64();
  double NextUnit();  // uniform in [0, 1)

  std::uint64_t s_[4];
  float mean_;
  float std_;
  std::optional<double> spare_;  // the second value of the last Box–Muller pair
};

// Fills n values with one sample() call each, element 0 first.
std::vector<float> collect_noise(Rng& rng, std::size_t n);

// One stream's flow-model state: the transformer's layer states and the stream's own
// conditioning, which replaces the model's default when present.
struct FlowLMState {
  StreamingTransformerState transformer;
  std::optional<tensor::Tensor> conditions;  // [1, 1, d_model]
};

// The autoregressive model over continuous latent frames: the transformer's output at the
// newest position conditions the flow network, which turns noise into the next latent.
struct FlowLM {
  LUTConditioner conditioner;
  SimpleMLPAdaLN flow_net;
  StreamingTransformer transformer;
  tensor::Tensor emb_std;   // (ldim)
  tensor::Tensor emb_mean;  // (ldim)
  tensor::Tensor bos_emb;   // (ldim)
  Linear input_linear;      // ldim → d_model
  LayerNorm out_norm;       // eps 1e-5
  Linear out_eos;           // d_model → 1
  std::optional<tensor::Tensor> default_conditions;
  std::size_t d_model = 0;
  std::size_t ldim = 0;

  // `view` at "flow_lm". `quant` is the weight type of the transformer's linears (f32 when
  // absent); everything else stays f32.
  static tensor::Result<FlowLM> load(const tensor::WeightView& view,
                                     std::shared_ptr<const tok::Tokenizer> tokenizer,
                                     const TTSConfig& config,
                                     const std::map<std::string, std::string>& conditions,
                                     std::optional<tensor::GgmlType> quant = std::nullopt);

  // The frame input: the previous latent, or bos_emb broadcast to (batch, 1, ldim).
  tensor::Result<tensor::Tensor> step_embedding(const std::optional<tensor::Tensor>& previous,
                                                std::size_t batch) const;
  // Normalised transformer outputs of the last `keep` positions of prefix ++ (x + conditioning).
  tensor::Result<tensor::Tensor> backbone(const tensor::Tensor& x, const tensor::Tensor& prefix,
                                          std::size_t keep, FlowLMState& state) const;
  // The backbone of several streams fed the same x and prefix (batch 1) in one transformer
  // pass, row b of the result (n, keep, d_model) being what backbone gives on states[b] alone.
  tensor::Result<tensor::Tensor> backbone_rows(const tensor::Tensor& x,
                                               const tensor::Tensor& prefix, std::size_t keep,
                                               std::span<FlowLMState* const> states) const;
  // (latent (B, 1, ldim), end-of-speech logits (B, 1)).
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> sample_next_latent_parts(
      const std::optional<tensor::Tensor>& previous, const tensor::Tensor& prefix,
      FlowLMState& state, std::size_t steps, Rng& rng) const;
  // With guidance on the conditioning vector: (latent, end of speech). Both branches run in
  // one two-row transformer pass.
  tensor::Result<std::pair<tensor::Tensor, bool>> sample_next_latent_cfg(
      const std::optional<tensor::Tensor>& previous, const tensor::Tensor& prefix,
      FlowLMState& state, FlowLMState& null_state, std::size_t steps, Rng& rng, float cfg_coef,
      float eos_threshold) const;
  // Draws B·ldim noise values and integrates them conditioned on cond (B, d_model).
  tensor::Result<std::pair<tensor::Tensor, tensor::Tensor>> sample_from(const tensor::Tensor& cond,
                                                                        std::size_t batch,
                                                                        std::size_t steps,
                                                                        Rng& rng) const;
};

// True when the logits hold a first value strictly above the threshold (NaN never is).
bool end_of_speech(const tensor::Tensor& logits, float threshold);

}  // namespace talvo
