/*
 * Runs the flow network that turns noise into a latent, and the integrator that drives it.
 * lsd_decode calls the network once per step with the step's start and end times. The network
 * averages the two time embeddings, adds the projected conditioning, and uses that one vector to
 * modulate every residual block and the final layer, while the latent itself passes through the
 * blocks as a running sum. The load functions fix the layer widths that the chunking in the
 * forward passes relies on.
 */
#include "mlp.h"

#include <string>

#include "log.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "try.h"

namespace talvo {

using tensor::Result;
using tensor::Tensor;

namespace {

// Diagnostic spans of the flow network; no receiver is installed by the system.
void Span(std::string_view name) { log::emit(log::Level::kTrace, "talvo::mlp", name); }

// Three (or two) contiguous chunks of the last axis, each of width d.
Result<std::vector<Tensor>> Chunks(const Tensor& m, std::size_t n, std::size_t d) {
  std::vector<Tensor> out;
  const std::size_t last = m.rank() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    // With n = 3 and d = 4 the pieces start at 0, 4 and 8, so the last axis must hold at least n·d
    // values.
    TALVO_TRY(auto c, m.narrow(last, i * d, d));
    TALVO_TRY(c, c.contiguous());
    out.push_back(std::move(c));
  }
  return out;
}

Result<Tensor> SiluLinear(const Linear& l, const Tensor& x) {
  TALVO_TRY(auto s, tensor::silu(x));
  return l.forward(s);
}

}  // namespace

Result<Tensor> modulate(const Tensor& x, const Tensor& shift, const Tensor& scale) {
  // Adding 1 makes a zero scale and zero shift leave x unchanged.
  TALVO_TRY(auto s1, tensor::affine(scale, 1.0f, 1.0f));
  TALVO_TRY(auto y, tensor::mul(x, s1));
  return tensor::add(y, shift);
}

Result<TimestepEmbedder> TimestepEmbedder::load(const tensor::WeightView& view, std::size_t width,
                                                TimeRmsNorm norm) {
  TimestepEmbedder e;
  e.norm = norm;
  const tensor::WeightView mlp = view.push("mlp");
  // The input width of 256 is the 128 cosines followed by the 128 sines that forward concatenates;
  // mlp0's weights depend on that order.
  TALVO_TRY(e.mlp0, Linear::load(mlp.push("0"), 256, width, true));
  TALVO_TRY(e.mlp2, Linear::load(mlp.push("2"), width, width, true));
  TALVO_TRY(e.alpha, mlp.get({width}, "3.alpha"));
  TALVO_TRY(e.freqs, view.get({128}, "freqs"));
  return e;
}

Result<Tensor> TimestepEmbedder::forward(const Tensor& t) const {
  Span("ts-embedder");
  TALVO_TRY(auto a, tensor::mul(t, freqs));
  TALVO_TRY(auto c, tensor::cos(a));
  TALVO_TRY(auto s, tensor::sin(a));
  TALVO_TRY(auto e, Tensor::cat(std::vector<Tensor>{c, s}, a.rank() - 1));
  TALVO_TRY(e, mlp0.forward(e));
  TALVO_TRY(e, SiluLinear(mlp2, e));
  return normalize(e);
}

// Divides e by the root of a per-row statistic, then applies the gain. kRms takes the mean square,
// the other mode the variance with n − 1 in the divisor: for e = (1, 3) that is 5 against 2. In
// the variance mode the mean is removed only for the statistic; e itself is not centred.
Result<Tensor> TimestepEmbedder::normalize(const Tensor& e) const {
  const std::size_t last = e.rank() - 1;
  const float n = static_cast<float>(e.dims()[last]);
  const std::size_t axes[] = {last};
  Tensor denom;
  if (norm == TimeRmsNorm::kRms) {
    TALVO_TRY(auto sq, tensor::sqr(e));
    TALVO_TRY(auto ms, tensor::sum_keepdim(sq, axes));
    TALVO_TRY(denom, tensor::affine(ms, 1.0f / n, 0.0f));
  } else {
    TALVO_TRY(auto sum, tensor::sum_keepdim(e, axes));
    TALVO_TRY(auto mean, tensor::affine(sum, 1.0f / n, 0.0f));
    TALVO_TRY(auto centred, tensor::sub(e, mean));
    TALVO_TRY(auto sq, tensor::sqr(centred));
    TALVO_TRY(auto ss, tensor::sum_keepdim(sq, axes));
    TALVO_TRY(denom, tensor::affine(ss, 1.0f / (n - 1.0f), 0.0f));
  }
  // Keeps rsqrt finite for an all-zero row, or a constant one in the variance mode.
  TALVO_TRY(denom, tensor::affine(denom, 1.0f, 1e-5f));
  TALVO_TRY(auto r, tensor::rsqrt(denom));
  TALVO_TRY(auto y, tensor::mul(e, r));
  return tensor::mul(y, alpha);
}

Result<Tensor> FinalLayer::forward(const Tensor& h, const Tensor& y) const {
  TALVO_TRY(auto m, SiluLinear(ada, y));
  TALVO_TRY(auto parts, Chunks(m, 2, h.dims()[h.rank() - 1]));
  TALVO_TRY(auto n, norm.forward(h));
  TALVO_TRY(auto u, modulate(n, parts[0], parts[1]));
  return linear.forward(u);
}

Result<SimpleMLPAdaLN> SimpleMLPAdaLN::load(const tensor::WeightView& view, std::size_t in,
                                            std::size_t width, std::size_t out,
                                            std::size_t cond_width, std::size_t depth,
                                            TimeRmsNorm norm) {
  SimpleMLPAdaLN net;
  for (std::size_t k = 0; k < 2; ++k) {
    TALVO_TRY(net.time_embed[k],
              TimestepEmbedder::load(view.push("time_embed." + std::to_string(k)), width, norm));
  }
  TALVO_TRY(net.cond_embed, Linear::load(view.push("cond_embed"), cond_width, width, true));
  TALVO_TRY(net.input_proj, Linear::load(view.push("input_proj"), in, width, true));
  for (std::size_t i = 0; i < depth; ++i) {
    const tensor::WeightView b = view.push("res_blocks." + std::to_string(i));
    ResBlock r;
    TALVO_TRY(r.in_ln, LayerNorm::load(b.push("in_ln"), width, 1e-6f));
    TALVO_TRY(r.mlp0, Linear::load(b.push("mlp.0"), width, width, true));
    TALVO_TRY(r.mlp2, Linear::load(b.push("mlp.2"), width, width, true));
    TALVO_TRY(r.ada, Linear::load(b.push("adaLN_modulation.1"), width, 3 * width, true));
    net.res_blocks.push_back(std::move(r));
  }
  const tensor::WeightView f = view.push("final_layer");
  // No norm weights are read for this layer: ones and zeros make the norm's own gain and offset
  // neutral, leaving shift and scale to ada.
  TALVO_TRY(net.final_layer.norm.weight, Tensor::ones({width}));
  TALVO_TRY(net.final_layer.norm.bias, Tensor::zeros({width}));
  net.final_layer.norm.eps = 1e-6f;
  TALVO_TRY(net.final_layer.linear, Linear::load(f.push("linear"), width, out, true));
  TALVO_TRY(net.final_layer.ada,
            Linear::load(f.push("adaLN_modulation.1"), width, 2 * width, true));
  net.num_time_conds = 2;
  return net;
}

Result<Tensor> SimpleMLPAdaLN::forward(const Tensor& cond, const Tensor& x, const Tensor& s,
                                       const Tensor& t) const {
  Span("mlp-adaln");
  TALVO_TRY(auto h, input_proj.forward(x));
  TALVO_TRY(auto te0, time_embed[0].forward(s));
  TALVO_TRY(auto te1, time_embed[1].forward(t));
  TALVO_TRY(auto te, tensor::add(te0, te1));
  TALVO_TRY(te, tensor::affine(te, 1.0f / static_cast<float>(num_time_conds), 0.0f));
  TALVO_TRY(auto c, cond_embed.forward(cond));
  TALVO_TRY(auto y, tensor::add(te, c));
  for (const ResBlock& b : res_blocks) {
    Span("resblock");
    TALVO_TRY(auto m, SiluLinear(b.ada, y));
    TALVO_TRY(auto parts, Chunks(m, 3, h.dims()[h.rank() - 1]));
    TALVO_TRY(auto u, b.in_ln.forward(h));
    TALVO_TRY(u, modulate(u, parts[0], parts[1]));
    TALVO_TRY(u, b.mlp0.forward(u));
    TALVO_TRY(u, SiluLinear(b.mlp2, u));
    // The third piece gates the block's output per channel; a zero gate passes h through
    // unchanged.
    TALVO_TRY(u, tensor::mul(parts[2], u));
    TALVO_TRY(h, tensor::add(h, u));
  }
  return final_layer.forward(h, y);
}

Result<Tensor> lsd_decode(const SimpleMLPAdaLN& net, const Tensor& cond, const Tensor& x0,
                          std::size_t steps) {
  TALVO_TRY(Tensor x, x0.copy());
  if (steps == 0) return x;
  const float r = 1.0f / static_cast<float>(steps);
  // One time value per row: a latent of (B, ldim) gives (B, 1), which broadcasts against the
  // frequencies.
  tensor::Dims shape(x.dims().begin(), x.dims().end() - 1);
  shape.push_back(1);
  for (std::size_t i = 0; i < steps; ++i) {
    const float s0 = static_cast<float>(i) / static_cast<float>(steps);
    // Computed from i rather than by adding r repeatedly, so each end time equals the next start
    // time exactly and the last is exactly 1. Four steps run 0 to 0.25, up to 0.75 to 1.
    const float t0 = static_cast<float>(i + 1) / static_cast<float>(steps);
    TALVO_TRY(auto s, Tensor::full(s0, shape));
    TALVO_TRY(auto t, Tensor::full(t0, shape));
    TALVO_TRY(auto v, net.forward(cond, x, s, t));
    TALVO_TRY(v, tensor::affine(v, r, 0.0f));
    TALVO_TRY(x, tensor::add(x, v));
  }
  return x;
}

}  // namespace talvo
