/*
 * Generates speech latents one frame at a time. A step projects the previous latent, or the start
 * embedding, to the model width, runs it behind any prefix through the transformer, and uses the
 * normalised newest output both for the end-of-speech logit and to condition the flow decoder that
 * turns noise into the next latent. The guided variant runs two states side by side and blends
 * their outputs before that last stage. The caller owns the stream states and the noise source,
 * and both carry over from step to step.
 */
#include "flow_lm.h"

#include <cmath>
#include <numbers>

#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

// Advances x in place, so repeated calls walk through a sequence.
std::uint64_t SplitMix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

NormalRng::NormalRng(std::uint64_t seed, float mean, float std) : mean_(mean), std_(std) {
  std::uint64_t x = seed;
  // Four successive outputs fill the state. They come from distinct x through a one-to-one mixing,
  // so they can't all be zero, a state in which the generator would return zero forever, even for
  // seed 0.
  for (auto& s : s_) s = SplitMix64(x);
}

std::uint64_t NormalRng::NextU64() {
  const std::uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  // Taken before s_[1] changes below; the order of these updates is part of the algorithm, and
  // swapping them changes the sequence of every seed.
  const std::uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits, as many as a double's significand holds, so the largest result is 1 -
// 2^-53 and never rounds up to 1.
double NormalRng::NextUnit() { return static_cast<double>(NextU64() >> 11) * 0x1.0p-53; }

float NormalRng::sample() {
  double z;
  // Each pair of uniforms yields two normals, so every second call draws nothing from the
  // generator.
  if (spare_) {
    z = *spare_;
    spare_.reset();
  } else {
    const double u1 = 1.0 - NextUnit();  // (0, 1]: the logarithm stays finite
    const double u2 = NextUnit();
    const double r = std::sqrt(-2.0 * std::log(u1));
    z = r * std::cos(2.0 * std::numbers::pi * u2);
    spare_ = r * std::sin(2.0 * std::numbers::pi * u2);
  }
  const float product = std_ * static_cast<float>(z);
  return mean_ + product;
}

std::vector<float> collect_noise(Rng& rng, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = rng.sample();
  return out;
}

bool end_of_speech(const Tensor& logits, float threshold) {
  auto v = logits.to_vec();
  // A failed read or an empty tensor also counts as not finished.
  return v && !v->empty() && (*v)[0] > threshold;
}

Result<FlowLM> FlowLM::load(const tensor::WeightView& view,
                            std::shared_ptr<const tok::Tokenizer> tokenizer,
                            const TTSConfig& config,
                            const std::map<std::string, std::string>& conditions,
                            std::optional<tensor::GgmlType> quant) {
  const FlowLMConfig& c = config.flow_lm;
  FlowLM m;
  TALVO_TRY(m.conditioner, LUTConditioner::load(view.push("conditioner"), c.n_bins,
                                                std::move(tokenizer), c.lut_dim, c.d_model));
  TALVO_TRY(
      m.default_conditions,
      load_summed_conditions(view.push("condition_provider.conditioners"), config, conditions));
  TALVO_TRY(m.flow_net, SimpleMLPAdaLN::load(view.push("flow_net"), c.ldim, c.flow_dim, c.ldim,
                                             c.d_model, c.flow_depth, c.time_rms_norm));
  TALVO_TRY(m.transformer,
            StreamingTransformer::load(view.push("transformer"), c.d_model, c.num_heads,
                                       c.num_layers, std::nullopt, c.dim_feedforward, std::nullopt,
                                       c.max_period, AttentionType::kBudgeted, quant));
  m.transformer.set_gelu(config.flow_lm_gelu());
  TALVO_TRY(m.emb_std, view.get({c.ldim}, "emb_std"));
  TALVO_TRY(m.emb_mean, view.get({c.ldim}, "emb_mean"));
  TALVO_TRY(m.bos_emb, view.get({c.ldim}, "bos_emb"));
  TALVO_TRY(m.input_linear, Linear::load(view.push("input_linear"), c.ldim, c.d_model, false));
  TALVO_TRY(m.out_norm, LayerNorm::load(view.push("out_norm"), c.d_model, 1e-5f));
  TALVO_TRY(m.out_eos, Linear::load(view.push("out_eos"), c.d_model, 1, true));
  m.d_model = c.d_model;
  m.ldim = c.ldim;
  return m;
}

Result<Tensor> FlowLM::step_embedding(const std::optional<Tensor>& previous,
                                      std::size_t batch) const {
  // A given latent is returned as it is, with its own batch size; batch matters only for the start
  // embedding.
  if (previous) return *previous;
  TALVO_TRY(auto b, bos_emb.reshape({1, 1, ldim}));
  TALVO_TRY(b, b.broadcast_as({batch, 1, ldim}));
  return b.contiguous();
}

namespace {

// prefix ++ (x + conditioning) for one stream: its own conditioning, else the model's default.
Result<Tensor> BackboneInput(const Tensor& x, const Tensor& prefix,
                             const std::optional<Tensor>& cond) {
  Tensor in = x;
  // Conditioning is added to the frame positions alone; the prefix is joined on unchanged.
  if (cond) {
    TALVO_TRY(in, tensor::add(x, *cond));
  }
  TALVO_TRY(const std::size_t p, prefix.dim(1));
  if (p == 0) return in;
  return Tensor::cat(std::vector<Tensor>{prefix, in}, 1);
}

// The normalised last `keep` positions of the transformer's output y.
Result<Tensor> BackboneOutput(const LayerNorm& out_norm, const Tensor& y, std::size_t keep) {
  TALVO_TRY(auto n, out_norm.forward(y));
  const std::size_t len = n.dims()[1];
  // Guards the unsigned subtraction below, which would wrap. With 6 positions and keep 1, the
  // slice starts at 5.
  if (keep > len)
    return base::Unexpected(
        tensor::Error::ShapeMismatch("backbone keeps more positions than it ran"));
  TALVO_TRY(n, n.narrow(1, len - keep, keep));
  return n.contiguous();
}

}  // namespace

Result<Tensor> FlowLM::backbone(const Tensor& x, const Tensor& prefix, std::size_t keep,
                                FlowLMState& state) const {
  // A stream's own conditioning replaces the default instead of adding to it.
  TALVO_TRY(auto seq,
            BackboneInput(x, prefix, state.conditions ? state.conditions : default_conditions));
  TALVO_TRY(auto y, transformer.forward(seq, state.transformer));
  return BackboneOutput(out_norm, y, keep);
}

Result<Tensor> FlowLM::backbone_rows(const Tensor& x, const Tensor& prefix, std::size_t keep,
                                     std::span<FlowLMState* const> states) const {
  std::vector<Tensor> rows;
  std::vector<StreamingTransformerState*> transformer_states;
  for (FlowLMState* state : states) {
    TALVO_TRY(auto seq,
              BackboneInput(x, prefix, state->conditions ? state->conditions : default_conditions));
    // Rows and states are appended together, so row b of the batch runs with the state of stream
    // b.
    rows.push_back(std::move(seq));
    transformer_states.push_back(&state->transformer);
  }
  TALVO_TRY(auto seq, Tensor::cat(rows, 0));
  TALVO_TRY(auto y, transformer.forward_rows(seq, transformer_states));
  return BackboneOutput(out_norm, y, keep);
}

namespace {

// The newest position of h (B, T, d) as (B, d).
Result<Tensor> Newest(const Tensor& h) {
  TALVO_TRY(auto d, h.dims3());
  // An empty sequence would make d[1] - 1 wrap around.
  if (d[1] == 0)
    return base::Unexpected(tensor::Error::ShapeMismatch("no position to condition on"));
  TALVO_TRY(auto last, h.narrow(1, d[1] - 1, 1));
  TALVO_TRY(last, last.contiguous());
  return last.reshape({d[0], d[2]});
}

}  // namespace

Result<std::pair<Tensor, Tensor>> FlowLM::sample_next_latent_parts(
    const std::optional<Tensor>& previous, const Tensor& prefix, FlowLMState& state,
    std::size_t steps, Rng& rng) const {
  TALVO_TRY(auto e, step_embedding(previous, 1));
  TALVO_TRY(auto d, e.dims3());
  TALVO_TRY(auto x, input_linear.forward(e));
  // Keeps as many positions as the frame input has, which drops the outputs of the prefix.
  TALVO_TRY(auto h, backbone(x, prefix, d[1], state));
  TALVO_TRY(auto cond, Newest(h));
  return sample_from(cond, d[0], steps, rng);
}

Result<std::pair<Tensor, bool>> FlowLM::sample_next_latent_cfg(
    const std::optional<Tensor>& previous, const Tensor& prefix, FlowLMState& state,
    FlowLMState& null_state, std::size_t steps, Rng& rng, float cfg_coef,
    float eos_threshold) const {
  TALVO_TRY(auto e, step_embedding(previous, 1));
  TALVO_TRY(auto d, e.dims3());
  TALVO_TRY(auto x, input_linear.forward(e));
  // The order fixes the rows: 0 is the conditioned branch and 1 the null branch. The split below
  // relies on this and on a previous latent of batch 1.
  FlowLMState* const branches[] = {&state, &null_state};
  TALVO_TRY(auto h, backbone_rows(x, prefix, d[1], branches));
  TALVO_TRY(auto hc, h.narrow(0, 0, 1));
  TALVO_TRY(auto c_cond, Newest(hc));
  TALVO_TRY(auto hn, h.narrow(0, 1, 1));
  TALVO_TRY(auto c_null, Newest(hn));
  TALVO_TRY(auto diff, tensor::sub(c_cond, c_null));
  // Computes c_null + cfg_coef * (c_cond - c_null). For values 3 and 1, a coefficient of 2 gives
  // 5, while 1 gives the conditioned 3 and 0 the null 1.
  TALVO_TRY(diff, tensor::affine(diff, cfg_coef, 0.0f));
  TALVO_TRY(auto cond, tensor::add(diff, c_null));
  // The end-of-speech logit also comes from the blended vector, so guidance affects when speech
  // stops.
  TALVO_TRY(auto out, sample_from(cond, d[0], steps, rng));
  return std::pair{std::move(out.first), end_of_speech(out.second, eos_threshold)};
}

Result<std::pair<Tensor, Tensor>> FlowLM::sample_from(const Tensor& cond, std::size_t batch,
                                                      std::size_t steps, Rng& rng) const {
  TALVO_TRY(auto logits, out_eos.forward(cond));
  // Drawn after the fallible steps above, so a failure there leaves rng where it was. With
  // NormalRng, an odd count leaves half a pair for the next frame: 5 values use three pairs and
  // keep one spare.
  const std::vector<float> noise = collect_noise(rng, batch * ldim);
  TALVO_TRY(auto x0, Tensor::from_vec(noise, {batch, ldim}));
  TALVO_TRY(auto x, lsd_decode(flow_net, cond, x0, steps));
  // Restores the time axis, so the latent can be passed back as previous in the next step.
  TALVO_TRY(x, x.reshape({batch, 1, ldim}));
  return std::pair{std::move(x), std::move(logits)};
}

}  // namespace talvo
