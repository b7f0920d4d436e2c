#include "tensor/nn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "activations.h"
#include "attention.h"
#include "conv3_minimal.h"
#include "conv_transpose_pairs.h"
#include "gemm.h"
#include "tensor/ops.h"
#include "tensor/qmatrix.h"
#include "tensor/thread_pool.h"
#include "tensor_internal.h"

namespace tensor {
namespace {

Error Shape(const char* op, const std::string& what) {
  return Error::ShapeMismatch(OpError(op, what));
}

Error DTypes(const char* op, DType a, DType b) {
  return Error::DTypeMismatch(std::string("dtype mismatch in ") + op + ": " +
                              std::string(DTypeName(a)) + " and " + std::string(DTypeName(b)));
}

// An f32, contiguous version of t (the same handle when it already is one).
Result<Tensor> F32Contiguous(const Tensor& t) {
  auto f = t.to_dtype(DType::kF32);
  if (!f) return f;
  return f->contiguous();
}

const float* Ptr(const Tensor& t) { return static_cast<const float*>(t.raw_data()); }

// A view's first f32 element, its strides reaching the rest (null for one without storage).
const float* ViewData(const Tensor& t) {
  return t.storage() ? static_cast<const float*>(t.storage()->data()) + t.offset() : nullptr;
}

// Checks an optional bias of `n` elements and returns its f32 values (empty when absent).
Result<std::vector<float>> BiasValues(const std::optional<Tensor>& bias, std::size_t n, DType dtype,
                                      const char* op) {
  if (!bias) return std::vector<float>();
  if (bias->dtype() != dtype) return base::Unexpected(DTypes(op, dtype, bias->dtype()));
  if (bias->rank() != 1 || bias->dims()[0] != n)
    return base::Unexpected(Shape(op, "bias of shape " + DimsString(bias->dims()) + " for " +
                                          std::to_string(n) + " outputs"));
  return bias->to_vec();
}

// A convolution's f32 output (zeroed on request) and its operands as contiguous f32.
struct ConvIo {
  Tensor out, x, w;
};

Result<ConvIo> ConvOperands(const Tensor& x, const Tensor& weight, const Dims& out_dims,
                            bool zeroed) {
  auto out = TensorAccess::New(out_dims, DType::kF32, zeroed);
  if (!out) return base::Unexpected(out.error());
  if (out->elem_count() == 0) return ConvIo{std::move(*out), x, weight};
  auto xf = F32Contiguous(x);
  if (!xf) return base::Unexpected(xf.error());
  auto wf = F32Contiguous(weight);
  if (!wf) return base::Unexpected(wf.error());
  return ConvIo{std::move(*out), std::move(*xf), std::move(*wf)};
}

// Adds bias[c] to every step of channel c of `rows` rows of `len` steps (channels cycle).
void AddChannelBias(const std::vector<float>& bias, std::size_t rows, std::size_t len, float* o) {
  if (bias.empty()) return;
  for (std::size_t r = 0; r < rows; ++r) {
    kernels::AddConstant(len, bias[r % bias.size()], o + r * len);
  }
}

// The linear layer over a plain weight; `packed`, when given, holds it laid out for the
// products (see LinearWeight).
Result<Tensor> Linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const kernels::PackedB* packed) {
  if (x.dtype() != weight.dtype())
    return base::Unexpected(DTypes("linear", x.dtype(), weight.dtype()));
  if (x.rank() < 1 || weight.rank() != 2 || x.dims().back() != weight.dims()[1])
    return base::Unexpected(Shape("linear", "input " + DimsString(x.dims()) + " and weight " +
                                                DimsString(weight.dims()) + " (out, in)"));
  const std::size_t in = weight.dims()[1];
  const std::size_t out_n = weight.dims()[0];
  auto b = BiasValues(bias, out_n, x.dtype(), "linear");
  if (!b) return base::Unexpected(b.error());
  Dims out_dims = x.dims();
  out_dims.back() = out_n;
  auto xf = F32Contiguous(x);
  if (!xf) return xf;
  auto wf = weight.to_dtype(DType::kF32);
  if (!wf) return wf;
  // Rows of W are read in place when contiguous; a transposed view is read as it lies.
  if (wf->strides()[1] != 1 && in > 1) {
    wf = wf->contiguous();
    if (!wf) return wf;
  }
  auto out = TensorAccess::New(out_dims, DType::kF32, false);
  if (!out) return out;
  const std::size_t m =
      in == 0 ? out->elem_count() / std::max<std::size_t>(out_n, 1) : x.elem_count() / in;
  if (out->elem_count() == 0) return out->to_dtype(x.dtype());
  float* o = TensorAccess::F32(*out);
  kernels::GemmNT(
      m, out_n, in, {Ptr(*xf), in, 1},
      {static_cast<const float*>(wf->raw_data()), wf->strides()[0], in > 1 ? wf->strides()[1] : 1},
      o, out_n, packed);
  if (!b->empty())
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < out_n; ++j) o[i * out_n + j] += (*b)[j];
  return out->to_dtype(x.dtype());
}

}  // namespace

Result<Tensor> linear(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias) {
  return Linear(x, weight, bias, nullptr);
}

Result<Tensor> linear(const Tensor& x, const LinearWeight& weight,
                      const std::optional<Tensor>& bias) {
  const auto* layout = weight.layout();
  return Linear(x, weight.weight(), bias, layout ? layout->data() : nullptr);
}

Result<Tensor> linear(const Tensor& x, const QMatrix& weight, const std::optional<Tensor>& bias) {
  const std::size_t in = weight.cols();
  const std::size_t out_n = weight.rows();
  if (x.rank() < 1 || x.dims().back() != in)
    return base::Unexpected(Shape("linear", "input " + DimsString(x.dims()) +
                                                " and quantized weight [" + std::to_string(out_n) +
                                                ", " + std::to_string(in) + "] (out, in)"));
  auto b = BiasValues(bias, out_n, x.dtype(), "linear");
  if (!b) return base::Unexpected(b.error());
  Dims out_dims = x.dims();
  out_dims.back() = out_n;
  auto out = TensorAccess::New(out_dims, DType::kF32, false);
  if (!out) return out;
  if (out->elem_count() == 0) return out->to_dtype(x.dtype());
  auto xf = F32Contiguous(x);
  if (!xf) return xf;
  const std::size_t m = out->elem_count() / out_n;
  float* o = TensorAccess::F32(*out);
  if (in == 0) std::fill(o, o + out->elem_count(), 0.0f);
  const std::span<const float> xs(Ptr(*xf), x.elem_count());
  const std::span<float> ys(o, out->elem_count());
  if (in > 0) {
    auto done = m == 1 ? MatVec(weight, xs, ys) : MatMul(weight, xs, m, ys);
    if (!done) return base::Unexpected(done.error());
  }
  if (!b->empty())
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < out_n; ++j) o[i * out_n + j] += (*b)[j];
  return out->to_dtype(x.dtype());
}

Result<Tensor> layer_norm(const Tensor& x, const Tensor& weight, const Tensor& bias, float eps) {
  if (x.dtype() != weight.dtype() || x.dtype() != bias.dtype())
    return base::Unexpected(DTypes("layer_norm", x.dtype(),
                                   x.dtype() != weight.dtype() ? weight.dtype() : bias.dtype()));
  if (x.rank() < 1 || weight.dims() != Dims{x.dims().back()} || bias.dims() != weight.dims())
    return base::Unexpected(Shape("layer_norm", "input " + DimsString(x.dims()) + ", weight " +
                                                    DimsString(weight.dims()) + ", bias " +
                                                    DimsString(bias.dims())));
  auto xf = F32Contiguous(x);
  if (!xf) return xf;
  auto w = weight.to_vec();
  if (!w) return base::Unexpected(w.error());
  auto b = bias.to_vec();
  if (!b) return base::Unexpected(b.error());
  auto out = TensorAccess::New(x.dims(), DType::kF32, false);
  if (!out) return out;
  const std::size_t n = x.dims().back();
  const std::size_t rows = n ? x.elem_count() / n : 0;
  if (rows == 0) return out->to_dtype(x.dtype());
  const float* in = Ptr(*xf);
  float* o = TensorAccess::F32(*out);
  parallel_for(rows, std::max<std::size_t>(1, 8192 / std::max<std::size_t>(n, 1)),
               [&](std::size_t r0, std::size_t r1) {
                 for (std::size_t r = r0; r < r1; ++r) {
                   const float* v = in + r * n;
                   double sum = 0.0;
                   for (std::size_t i = 0; i < n; ++i) sum += v[i];
                   const double mean = sum / static_cast<double>(n);
                   double var = 0.0;
                   for (std::size_t i = 0; i < n; ++i) var += (v[i] - mean) * (v[i] - mean);
                   var /= static_cast<double>(n);
                   const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
                   const float mu = static_cast<float>(mean);
                   for (std::size_t i = 0; i < n; ++i)
                     o[r * n + i] = (v[i] - mu) * inv * (*w)[i] + (*b)[i];
                 }
               });
  return out->to_dtype(x.dtype());
}

Result<Tensor> rope_i(const Tensor& x, const Tensor& cos, const Tensor& sin) {
  if (x.dtype() != cos.dtype() || x.dtype() != sin.dtype())
    return base::Unexpected(
        DTypes("rope_i", x.dtype(), x.dtype() != cos.dtype() ? cos.dtype() : sin.dtype()));
  auto d4 = x.dims4();
  if (!d4) return base::Unexpected(d4.error());
  // Plain copies: lambdas below capture them.
  const std::size_t b = (*d4)[0], h = (*d4)[1], t = (*d4)[2], d = (*d4)[3];
  if (d % 2 != 0 || cos.dims() != Dims{t, d / 2} || sin.dims() != cos.dims())
    return base::Unexpected(Shape("rope_i", "input " + DimsString(x.dims()) +
                                                " (b, h, t, d), cos " + DimsString(cos.dims()) +
                                                ", sin " + DimsString(sin.dims()) + " (t, d / 2)"));
  auto xf = F32Contiguous(x);
  if (!xf) return xf;
  auto cf = F32Contiguous(cos);
  if (!cf) return cf;
  auto sf = F32Contiguous(sin);
  if (!sf) return sf;
  auto out = TensorAccess::New(x.dims(), DType::kF32, false);
  if (!out) return out;
  if (out->elem_count() == 0) return out->to_dtype(x.dtype());
  const float* in = Ptr(*xf);
  const float* c = Ptr(*cf);
  const float* s = Ptr(*sf);
  float* o = TensorAccess::F32(*out);
  const std::size_t half = d / 2;
  parallel_for(b * h * t, std::max<std::size_t>(1, 8192 / d), [&](std::size_t r0, std::size_t r1) {
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t p = r % t;
      const float* v = in + r * d;
      float* w = o + r * d;
      for (std::size_t i = 0; i < half; ++i) {
        const float x0 = v[2 * i], x1 = v[2 * i + 1];
        const float cv = c[p * half + i], sv = s[p * half + i];
        w[2 * i] = x0 * cv - x1 * sv;
        w[2 * i + 1] = x0 * sv + x1 * cv;
      }
    }
  });
  return out->to_dtype(x.dtype());
}

namespace {

// One single-step attention, checked and laid out: f32 queries, keys and values read in place,
// and the zeroed output of (b, 1, h · d).
struct SdpaStep {
  Tensor q, k, v, out;
  std::size_t heads = 0, width = 0, keys = 0;
  std::size_t batch = 0;
  // The rows (batch, head) there is work for: none without keys or without width.
  std::size_t rows() const { return keys == 0 || width == 0 ? 0 : batch * heads; }
};

Result<SdpaStep> PrepareSdpaStep(const Tensor& q, const Tensor& k, const Tensor& v) {
  if (q.dtype() != k.dtype() || q.dtype() != v.dtype())
    return base::Unexpected(
        DTypes("sdpa_step", q.dtype(), q.dtype() != k.dtype() ? k.dtype() : v.dtype()));
  auto dq = q.dims4();
  if (!dq) return base::Unexpected(dq.error());
  auto dk = k.dims4();
  if (!dk) return base::Unexpected(dk.error());
  const std::size_t b = (*dq)[0], one = (*dq)[1], h = (*dq)[2], d = (*dq)[3];
  if (one != 1 || (*dk)[0] != b || (*dk)[2] != h || (*dk)[3] != d || v.dims() != k.dims())
    return base::Unexpected(Shape("sdpa_step", "query " + DimsString(q.dims()) +
                                                   " (b, 1, h, d), keys " + DimsString(k.dims()) +
                                                   ", values " + DimsString(v.dims()) +
                                                   " (b, P, h, d)"));
  SdpaStep s;
  s.batch = b;
  s.heads = h;
  s.width = d;
  s.keys = (*dk)[1];
  auto qf = F32Contiguous(q);
  if (!qf) return base::Unexpected(qf.error());
  // Keys and values are read where they lie; only their innermost axis must be contiguous.
  auto kf = k.to_dtype(DType::kF32);
  if (kf && kf->strides()[3] != 1 && d > 1) kf = kf->contiguous();
  if (!kf) return base::Unexpected(kf.error());
  auto vf = v.to_dtype(DType::kF32);
  if (vf && vf->strides()[3] != 1 && d > 1) vf = vf->contiguous();
  if (!vf) return base::Unexpected(vf.error());
  auto out = TensorAccess::New({b, 1, h * d}, DType::kF32, true);
  if (!out) return base::Unexpected(out.error());
  s.q = std::move(*qf);
  s.k = std::move(*kf);
  s.v = std::move(*vf);
  s.out = std::move(*out);
  return s;
}

// Rows [r0, r1) of a step, rows r = (batch, head). A range's heads are walked position by
// position, so each key and value row is read once, front to back, for all of them (the keys of
// one position lie side by side across the heads); each head's own steps stay in the same
// order. Within a range, the rows of one batch entry form runs of heads walked by one kernel
// call.
void AttendRows(SdpaStep& s, float scale, std::size_t r0, std::size_t r1) {
  const std::size_t h = s.heads, d = s.width, keys = s.keys;
  const float* qp = Ptr(s.q);
  const float* kp = ViewData(s.k);
  const float* vp = ViewData(s.v);
  const Strides& ks = s.k.strides();
  const Strides& vs = s.v.strides();
  float* o = TensorAccess::F32(s.out);
  const std::size_t rows = r1 - r0;
  std::vector<float> w(keys * rows), inv(rows), a(rows);
  auto runs = [&](auto&& run) {
    for (std::size_t r = r0; r < r1;) {
      const std::size_t bi = r / h, hi = r % h, n = std::min(r1 - r, h - hi);
      run(r - r0, bi, hi, n);
      r += n;
    }
  };
  // w[p · rows + r]: the scaled scores of position p.
  for (std::size_t p = 0; p < keys; ++p) {
    float* wp = w.data() + p * rows;
    runs([&](std::size_t i, std::size_t bi, std::size_t hi, std::size_t n) {
      kernels::DotEach(n, qp + (r0 + i) * d, d, kp + bi * ks[0] + p * ks[1] + hi * ks[2], ks[2], d,
                       wp + i);
    });
    for (std::size_t r = 0; r < rows; ++r) wp[r] *= scale;
  }
  // The softmax of each row, walked position by position across the rows (each row's largest
  // score and its sum are still taken front to back).
  std::vector<float> mx(rows, -INFINITY);
  for (std::size_t p = 0; p < keys; ++p) {
    const float* wp = w.data() + p * rows;
    for (std::size_t r = 0; r < rows; ++r) mx[r] = std::max(mx[r], wp[r]);
  }
  for (std::size_t p = 0; p < keys; ++p) {
    float* wp = w.data() + p * rows;
    for (std::size_t r = 0; r < rows; ++r) wp[r] = std::exp(wp[r] - mx[r]);
  }
  std::fill(inv.begin(), inv.end(), 0.0f);
  for (std::size_t p = 0; p < keys; ++p) {
    const float* wp = w.data() + p * rows;
    for (std::size_t r = 0; r < rows; ++r) inv[r] += wp[r];
  }
  for (std::size_t r = 0; r < rows; ++r) inv[r] = 1.0f / inv[r];
  for (std::size_t p = 0; p < keys; ++p) {
    for (std::size_t r = 0; r < rows; ++r) a[r] = w[p * rows + r] * inv[r];
    runs([&](std::size_t i, std::size_t bi, std::size_t hi, std::size_t n) {
      kernels::AxpyEach(n, a.data() + i, vp + bi * vs[0] + p * vs[1] + hi * vs[2], vs[2],
                        o + (r0 + i) * d, d, d);
    });
  }
}

}  // namespace

Result<Tensor> sdpa_step(const Tensor& q, const Tensor& k, const Tensor& v, float scale) {
  auto prepared = PrepareSdpaStep(q, k, v);
  if (!prepared) return base::Unexpected(prepared.error());
  SdpaStep& s = *prepared;
  if (s.rows() > 0)
    parallel_for(s.rows(), 1,
                 [&](std::size_t r0, std::size_t r1) { AttendRows(s, scale, r0, r1); });
  return s.out.to_dtype(q.dtype());
}

Result<std::vector<Tensor>> sdpa_step_each(std::span<const SdpaInput> steps, float scale) {
  std::vector<SdpaStep> prepared;
  std::vector<std::size_t> first;  // each step's first row among all steps' rows
  std::size_t total = 0;
  for (const SdpaInput& in : steps) {
    auto s = PrepareSdpaStep(in.q, in.k, in.v);
    if (!s) return base::Unexpected(s.error());
    first.push_back(total);
    total += s->rows();
    prepared.push_back(std::move(*s));
  }
  if (total > 0) {
    parallel_for(total, 1, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t g = 0; g < prepared.size(); ++g) {
        const std::size_t lo = std::max(r0, first[g]);
        const std::size_t hi = std::min(r1, first[g] + prepared[g].rows());
        if (lo < hi) AttendRows(prepared[g], scale, lo - first[g], hi - first[g]);
      }
    });
  }
  std::vector<Tensor> outs;
  for (std::size_t g = 0; g < prepared.size(); ++g) {
    auto o = prepared[g].out.to_dtype(steps[g].q.dtype());
    if (!o) return base::Unexpected(o.error());
    outs.push_back(std::move(*o));
  }
  return outs;
}

namespace {

// The attention as the operations it is made of: the bits sdpa keeps.
Result<Tensor> ComposedSdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                            const std::optional<Tensor>& mask) {
  auto kt = k.transpose(2, 3);
  if (!kt) return kt;
  auto s = matmul(q, *kt);
  if (!s) return s;
  s = affine(*s, scale, 0.0f);
  if (!s) return s;
  if (mask) {
    s = add(*s, *mask);
    if (!s) return s;
  }
  auto a = softmax_last_dim(*s);
  if (!a) return a;
  return matmul(*a, v);
}

}  // namespace

namespace {

// band_table's rows into `out`.
void FillBand(const AttentionBand& band, std::size_t first, std::size_t rows, std::size_t keys,
              float* out) {
  std::fill(out, out + rows * keys, -std::numeric_limits<float>::infinity());
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t own = band.last + first + i;
    const std::size_t lo = band.window && *band.window < own ? own - *band.window : 0;
    for (std::size_t j = lo; j <= own && j < keys; ++j) out[i * keys + j] = 0.0f;
  }
}

}  // namespace

std::vector<float> band_table(const AttentionBand& band, std::size_t first, std::size_t rows,
                              std::size_t keys) {
  std::vector<float> out(rows * keys);
  FillBand(band, first, rows, keys, out.data());
  return out;
}

namespace {

// Query rows a composed attention masked by a band takes at once: the scores it holds are this
// many rows by the keys. More than kDotMaxRows, so that every block takes the products' tiles,
// whose rows do not depend on one another: the blocks give the bits of one whole pass.
constexpr std::size_t kBandBlockRows = 64;

// ComposedSdpa masked by `band`, a block of query rows at a time.
Result<Tensor> ComposedBandSdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                                const AttentionBand& band) {
  if (q.rank() < 2 || k.rank() < 2) return ComposedSdpa(q, k, v, scale, std::nullopt);
  const std::size_t axis = q.rank() - 2;
  const std::size_t t = q.dims()[axis], keys = k.dims()[k.rank() - 2];
  std::vector<Tensor> outs;
  for (std::size_t r0 = 0; r0 < t;) {
    // The last block takes the rows a block of their own would have too few of.
    std::size_t n = std::min(kBandBlockRows, t - r0);
    if (t - r0 - n <= kernels::kDotMaxRows) n = t - r0;
    auto rows = q.narrow(axis, r0, n);
    if (!rows) return rows;
    auto mask = Tensor::from_vec(band_table(band, r0, n, keys), {n, keys});
    if (!mask) return mask;
    auto o = ComposedSdpa(*rows, k, v, scale, *mask);
    if (!o) return o;
    if (n == t) return o;
    outs.push_back(std::move(*o));
    r0 += n;
  }
  if (outs.empty()) return ComposedSdpa(q, k, v, scale, std::nullopt);  // no rows
  return Tensor::cat(outs, axis);
}

// sdpa's kernel, masked by `mask` (broadcast to (b, h, t, P)) or by `band`, or neither. Operands
// the kernel does not take go through the operations.
Result<Tensor> Sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                    const std::optional<Tensor>& mask, const AttentionBand* band) {
  auto composed = [&] {
    return band ? ComposedBandSdpa(q, k, v, scale, *band) : ComposedSdpa(q, k, v, scale, mask);
  };
  // Up to kDotMaxRows query rows the products may take other steps than the tiles', and the
  // scalar level rounds each product: those, and operands of other types or shapes, go through
  // the operations themselves.
  const bool f32 = q.dtype() == DType::kF32 && k.dtype() == DType::kF32 &&
                   v.dtype() == DType::kF32 && (!mask || mask->dtype() == DType::kF32);
  if (!f32 || kernels::ActiveIsa() == kernels::Isa::kScalar || q.rank() != 4 || k.rank() != 4)
    return composed();
  const std::size_t b = q.dims()[0], h = q.dims()[1], t = q.dims()[2], d = q.dims()[3];
  const std::size_t keys = k.dims()[2];
  if (t <= kernels::kDotMaxRows || k.dims() != Dims{b, h, keys, d} || v.dims() != k.dims())
    return composed();
  std::optional<Tensor> m;
  if (mask) {
    auto bm = mask->broadcast_as({b, h, t, keys});
    if (!bm) return composed();
    m = std::move(*bm);
  }
  auto qc = q.contiguous();
  if (!qc) return qc;
  auto out = TensorAccess::New({b, h, t, d}, DType::kF32, false);
  if (!out || out->elem_count() == 0) return out;
  constexpr std::size_t L = kernels::kAttendLanes;
  const std::size_t groups = (t + L - 1) / L;
  const float* qp = Ptr(*qc);
  const float *kp = ViewData(k), *vp = ViewData(v), *mp = m ? ViewData(*m) : nullptr;
  const Strides &ks = k.strides(), &vs = v.strides();
  const Strides no_mask(4, 0);
  const Strides& ms = m ? m->strides() : no_mask;
  float* o = TensorAccess::F32(*out);
  parallel_for(b * h * groups, 1, [&](std::size_t r0, std::size_t r1) {
    // Per thread, so that a decoder's steps reuse it.
    thread_local std::vector<float> scratch;
    const std::size_t need = kernels::AttendScratchFloats(d, keys);
    if (scratch.size() < need) scratch.resize(need);
    thread_local std::vector<float> band_rows;
    for (std::size_t r = r0; r < r1; ++r) {
      const std::size_t bi = r / (h * groups), hi = r / groups % h, i0 = r % groups * L;
      kernels::AttendHead head;
      head.q = qp + ((bi * h + hi) * t + i0) * d;
      head.q_row = d;
      head.rows = std::min(L, t - i0);
      head.width = d;
      head.keys = keys;
      head.k = kp + bi * ks[0] + hi * ks[1];
      head.k_pos = ks[2];
      head.k_dim = ks[3];
      head.v = vp + bi * vs[0] + hi * vs[1];
      head.v_pos = vs[2];
      head.v_dim = vs[3];
      if (mp) {
        head.mask = mp + bi * ms[0] + hi * ms[1] + i0 * ms[2];
        head.mask_row = ms[2];
        head.mask_col = ms[3];
      } else if (band) {
        // The band's rows of this group only: never the whole table.
        if (band_rows.size() < head.rows * keys) band_rows.resize(head.rows * keys);
        FillBand(*band, i0, head.rows, keys, band_rows.data());
        head.mask = band_rows.data();
        head.mask_row = keys;
        head.mask_col = 1;
      }
      head.scale = scale;
      head.out = o + ((bi * h + hi) * t + i0) * d;
      head.out_row = d;
      kernels::AttendLanes(head, scratch.data());
    }
  });
  return out;
}

}  // namespace

Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                    const std::optional<Tensor>& mask) {
  return Sdpa(q, k, v, scale, mask, nullptr);
}

Result<Tensor> sdpa(const Tensor& q, const Tensor& k, const Tensor& v, float scale,
                    const AttentionBand& band) {
  return Sdpa(q, k, v, scale, std::nullopt, &band);
}

namespace {

// Up to this many output steps a convolution takes the steps as the rows of its products and
// the output channels as their columns; beyond it the other way round. Both orders give every
// element the same operations (except the dot products of up to four rows).
constexpr std::size_t kStepsAsRows = 31;

// Steps per range of an in-place convolution: a whole number of both tile widths, and the
// signal a range reads stays in the L2 cache.
constexpr std::size_t kInPlaceSteps = 256;

// A stride-1 convolution of one group read against the signal in place (kernels::ConvRows),
// with the bias, `then.residual` and ELU applied to each range while it is in the cache. `w` is
// the weight's in-place layout, made from its tap-major form.
void Conv1dInPlace(const float* xp, std::size_t batch, std::size_t cin, std::size_t t,
                   std::size_t cout, std::size_t kernel, std::size_t dilation, std::size_t t_out,
                   const float* w, const std::vector<float>& bias, const float* residual, bool elu,
                   float* o) {
  const std::size_t depth = cin * kernel;
  const std::size_t blocks = (cout + kernels::kConvRowBlock - 1) / kernels::kConvRowBlock;
  const std::size_t chunks = (t_out + kInPlaceSteps - 1) / kInPlaceSteps;
  std::vector<const float*> taps(depth);
  for (std::size_t bi = 0; bi < batch; ++bi) {
    const float* xb = xp + bi * cin * t;
    for (std::size_t j = 0; j < kernel; ++j)
      for (std::size_t i = 0; i < cin; ++i) taps[j * cin + i] = xb + i * t + j * dilation;
    float* ob = o + bi * cout * t_out;
    const float* rb = residual ? residual + bi * cout * t_out : nullptr;
    parallel_for(chunks * blocks, 1, [&](std::size_t u0, std::size_t u1) {
      for (std::size_t u = u0; u < u1; ++u) {
        const std::size_t s0 = u / blocks * kInPlaceSteps, s1 = std::min(t_out, s0 + kInPlaceSteps);
        const std::size_t r0 = u % blocks * kernels::kConvRowBlock;
        const std::size_t r1 = std::min(cout, r0 + kernels::kConvRowBlock);
        kernels::ConvRows(r0, r1, s0, s1, depth, w, taps.data(),
                          bias.empty() ? nullptr : bias.data(), rb, ob, t_out);
        if (elu)
          for (std::size_t r = r0; r < r1; ++r)
            kernels::Activate(kernels::Activation::kElu, 1.0f, ob + r * t_out + s0,
                              ob + r * t_out + s0, s1 - s0);
      }
    });
  }
}

// A convolution weight (rows, cin_g, kernel) in the order its terms are added: row r's
// element (i, j) moved to j · cin_g + i.
std::vector<float> TapMajor(const float* w, std::size_t rows, std::size_t cin_g,
                            std::size_t kernel) {
  const std::size_t depth = cin_g * kernel;
  std::vector<float> out(rows * depth);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t i = 0; i < cin_g; ++i)
      for (std::size_t j = 0; j < kernel; ++j)
        out[r * depth + j * cin_g + i] = w[r * depth + i * kernel + j];
  return out;
}

// The convolution followed by `then`; `laid`, when given, is the weight laid out for these
// groups (its layout for the products, Conv1dInPlace and Conv3Minimal, and its tap-major form).
Result<Tensor> Conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const Conv1dParams& params, const Conv1dWeight* laid,
                      const ConvOutput& then = {}) {
  const std::vector<kernels::PackedB>* packed = laid ? laid->layout() : nullptr;
  const std::vector<float>* in_place = laid ? laid->in_place() : nullptr;
  const Conv3Minimal* minimal = laid ? laid->minimal() : nullptr;
  if (x.dtype() != weight.dtype())
    return base::Unexpected(DTypes("conv1d", x.dtype(), weight.dtype()));
  auto dx = x.dims3();
  if (!dx) return base::Unexpected(dx.error());
  auto dw = weight.dims3();
  if (!dw) return base::Unexpected(dw.error());
  const std::size_t batch = (*dx)[0], cin = (*dx)[1], t = (*dx)[2];
  const std::size_t cout = (*dw)[0], cin_g = (*dw)[1], kernel = (*dw)[2];
  const std::size_t groups = params.groups, stride = params.stride, dilation = params.dilation;
  if (groups == 0 || stride == 0 || dilation == 0 || kernel == 0)
    return base::Unexpected(
        Shape("conv1d", "groups, stride, dilation and kernel size must be at least 1"));
  if (cin % groups != 0 || cout % groups != 0 || cin_g != cin / groups)
    return base::Unexpected(Shape("conv1d", "input " + DimsString(x.dims()) + ", weight " +
                                                DimsString(weight.dims()) + ", groups " +
                                                std::to_string(groups)));
  auto b = BiasValues(bias, cout, x.dtype(), "conv1d");
  if (!b) return base::Unexpected(b.error());
  std::size_t span = 0;
  if (__builtin_mul_overflow(kernel - 1, dilation, &span))
    return base::Unexpected(Shape("conv1d", "kernel span too large"));
  const std::size_t t_out = t > span ? (t - span - 1) / stride + 1 : 0;
  if (then.residual && then.residual->dims() != Dims{batch, cout, t_out})
    return base::Unexpected(Shape("conv1d", "residual " + DimsString(then.residual->dims()) +
                                                " for an output of " + std::to_string(batch) +
                                                " x " + std::to_string(cout) + " x " +
                                                std::to_string(t_out)));
  auto io = ConvOperands(x, weight, {batch, cout, t_out}, false);
  if (!io) return base::Unexpected(io.error());
  if (io->out.elem_count() == 0) return io->out.to_dtype(x.dtype());
  const float* xp = Ptr(io->x);
  const float* wp = Ptr(io->w);
  float* o = TensorAccess::F32(io->out);
  const std::size_t cout_g = cout / groups;
  const std::size_t depth = cin_g * kernel;
  Tensor residual;
  if (then.residual) {
    auto r = F32Contiguous(*then.residual);
    if (!r) return base::Unexpected(r.error());
    residual = std::move(*r);
  }
  const float* rp = then.residual ? Ptr(residual) : nullptr;
  if (minimal && groups == 1 && stride == 1 && dilation == 1 && kernel == 3 &&
      x.dtype() == DType::kF32 && Conv3Minimal::Gains(t_out, cin)) {
    minimal->Run(xp, batch, t, b->empty() ? nullptr : b->data(), rp, then.elu, o);
    return io->out;
  }
  if (in_place && groups == 1 && stride == 1 && t_out > kStepsAsRows && x.dtype() == DType::kF32) {
    Conv1dInPlace(xp, batch, cin, t, cout, kernel, dilation, t_out, in_place->data(), *b, rp,
                  then.elu, o);
    return io->out;
  }
  if (cin_g == 1 && cout_g == 1) {
    // Depthwise: one input channel per output channel. The input is split into its `stride`
    // phases (phase r holds x[r], x[r + stride], ...), so that tap j reads a contiguous run of
    // phase (j · dilation) % stride; every output adds its taps in order of j.
    parallel_for(batch * cout, std::max<std::size_t>(1, 16384 / (t_out * kernel)),
                 [&](std::size_t r0, std::size_t r1) {
                   const std::size_t phase_len = (t + stride - 1) / stride;
                   std::vector<float> phases(stride > 1 ? stride * phase_len : 0);
                   std::vector<const float*> taps(kernel);
                   for (std::size_t r = r0; r < r1; ++r) {
                     const float* xr = xp + r * t;
                     const float* wr = wp + (r % cout) * kernel;
                     float* orow = o + r * t_out;
                     if (stride > 1) kernels::Deinterleave(xr, t, stride, phases.data(), phase_len);
                     for (std::size_t j = 0; j < kernel; ++j) {
                       const std::size_t at = j * dilation;
                       taps[j] = stride > 1
                                     ? phases.data() + (at % stride) * phase_len + at / stride
                                     : xr + at;
                     }
                     kernels::TapSum(t_out, kernel, wr, taps.data(), orow);
                   }
                 });
  } else {
    // Term p = j · cin_g + i of output step s is w[c][i][j] · x[i][s · stride + j · dilation].
    const bool steps_as_rows = t_out <= kStepsAsRows;
    // The weight in that order (the plain one for kernel 1).
    std::vector<float> own;
    const float* wt = wp;
    if (kernel > 1) {
      if (laid && laid->tap_major()) {
        wt = laid->tap_major()->data();
      } else {
        own = TapMajor(wp, cout, cin_g, kernel);
        wt = own.data();
      }
    }
    // A few output steps of one group at dilation 1 read the input held step-major (channels
    // side by side): output step s's terms are then the run of kernel · cin floats from step
    // s · stride, the runs of neighbouring steps overlap, and all of them stay in the L1 cache
    // while the weight streams past. Otherwise they are unfolded.
    const bool step_major = steps_as_rows && groups == 1 && dilation == 1;
    const std::size_t span_steps = (t_out - 1) * stride + span + 1;
    std::vector<float> rows_in(steps_as_rows ? (step_major ? span_steps * cin : depth * t_out) : 0);
    std::vector<float> tmp(steps_as_rows ? cout_g * t_out : 0);
    for (std::size_t bi = 0; bi < batch; ++bi) {
      for (std::size_t g = 0; g < groups; ++g) {
        const float* xg = xp + (bi * cin + g * cin_g) * t;
        const float* wg = wt + g * cout_g * depth;
        float* og = o + (bi * cout + g * cout_g) * t_out;
        if (steps_as_rows) {
          // Products over the weight rows (dot products for up to four steps without a
          // layout), spread by output channel.
          kernels::MatRef a{rows_in.data(), depth, 1};
          if (step_major) {
            kernels::Transpose(xg, cin, span_steps, t, rows_in.data());
            a.row_stride = stride * cin;
          } else {
            for (std::size_t s = 0; s < t_out; ++s)
              for (std::size_t j = 0; j < kernel; ++j)
                for (std::size_t i = 0; i < cin_g; ++i)
                  rows_in[s * depth + j * cin_g + i] = xg[i * t + s * stride + j * dilation];
          }
          kernels::GemmNT(t_out, cout_g, depth, a, {wg, depth, 1}, tmp.data(), cout_g,
                          packed && packed->size() == groups ? &(*packed)[g] : nullptr);
          kernels::Transpose(tmp.data(), t_out, cout_g, cout_g, og);
        } else {
          // The GEMM packs the input's terms straight from x: column p of step s at
          // (p % cin_g) · t + (p / cin_g) · dilation from step s · stride. With one tap or one
          // input channel that is also (p / kernel) · t + (p % kernel) · dilation, which keeps
          // its columns apart and so in the tiles' steps, not those of dot products.
          const kernels::MatRef steps = kernel == 1 || cin_g == 1
                                            ? kernels::MatRef{xg, stride, t, kernel, dilation}
                                            : kernels::MatRef{xg, stride, dilation, cin_g, t};
          kernels::GemmNT(cout_g, t_out, depth, {wg, depth, 1}, steps, og, t_out);
        }
      }
    }
  }
  AddChannelBias(*b, batch * cout, t_out, o);
  kernels::FinishOutput(rp, then.elu, o, io->out.elem_count());
  return io->out.to_dtype(x.dtype());
}

// Where a streaming step of a transposed convolution puts its output (see
// conv_transpose1d_step): per output row, the first n samples with the overlap added, and the
// last o, bias taken out, as the next overlap.
struct StepOut {
  const float* overlap;  // o per row
  std::size_t o;
  float* out;   // n per row
  float* tail;  // o per row
};

// Finishes full output row r (bias included) of t samples into `step`, as the streaming step
// does: first the overlap added, then the tail kept without the bias.
void FinishStepRow(const StepOut& step, std::size_t r, const float* row, std::size_t t,
                   const std::vector<float>& bias) {
  const std::size_t o = step.o, n = t - o;
  const float* ov = step.overlap + r * o;
  float* dst = step.out + r * n;
  std::copy(row, row + n, dst);
  for (std::size_t q = 0; q < std::min(o, n); ++q) dst[q] = row[q] + ov[q];
  float* tail = step.tail + r * o;
  const float b = bias.empty() ? 0.0f : bias[r % bias.size()];
  for (std::size_t q = 0; q < o; ++q) {
    const float v = n + q < o ? row[n + q] + ov[n + q] : row[n + q];
    tail[q] = bias.empty() ? v : v - b;
  }
}

// The operand checks and output length of a transposed convolution.
struct ConvTrShape {
  std::size_t batch, cin, len, cout_g, kernel, cout, t_out;
  std::vector<float> bias;
};

Result<ConvTrShape> ConvTrCheck(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias,
                                const ConvTranspose1dParams& params) {
  if (x.dtype() != weight.dtype())
    return base::Unexpected(DTypes("conv_transpose1d", x.dtype(), weight.dtype()));
  auto dx = x.dims3();
  if (!dx) return base::Unexpected(dx.error());
  auto dw = weight.dims3();
  if (!dw) return base::Unexpected(dw.error());
  ConvTrShape sh{(*dx)[0], (*dx)[1], (*dx)[2], (*dw)[1], (*dw)[2], 0, 0, {}};
  const std::size_t groups = params.groups, stride = params.stride;
  if (groups == 0 || stride == 0 || sh.kernel == 0)
    return base::Unexpected(
        Shape("conv_transpose1d", "groups, stride and kernel size must be at least 1"));
  if ((*dw)[0] != sh.cin || sh.cin % groups != 0)
    return base::Unexpected(Shape("conv_transpose1d", "input " + DimsString(x.dims()) +
                                                          ", weight " + DimsString(weight.dims()) +
                                                          ", groups " + std::to_string(groups)));
  sh.cout = sh.cout_g * groups;
  auto b = BiasValues(bias, sh.cout, x.dtype(), "conv_transpose1d");
  if (!b) return base::Unexpected(b.error());
  sh.bias = std::move(*b);
  if (sh.len > 0 && (__builtin_mul_overflow(sh.len - 1, stride, &sh.t_out) ||
                     __builtin_add_overflow(sh.t_out, sh.kernel, &sh.t_out)))
    return base::Unexpected(Shape("conv_transpose1d", "output too long"));
  return sh;
}

// The transposed convolution of contiguous f32 operands; `packed`, when given, holds each
// group's weight laid out for the products (see ConvTranspose1dWeight). Without `step` the
// full output goes to `o` (zeroed beforehand); with it each output row is computed in a
// scratch row and finished there (FinishStepRow), so that the output is written once.
void ConvTranspose1dF32(const ConvTrShape& sh, const ConvTranspose1dParams& params, const float* xp,
                        const float* wp, float* o, const std::vector<kernels::PackedB>* packed,
                        const StepOut* step) {
  const std::size_t batch = sh.batch, cin = sh.cin, len = sh.len, cout_g = sh.cout_g;
  const std::size_t kernel = sh.kernel, cout = sh.cout, t_out = sh.t_out;
  const std::size_t groups = params.groups, stride = params.stride;
  const std::size_t cin_g = cin / groups;
  const std::size_t width = cout_g * kernel;
  // Output rows r0 .. r0 + rows (of batch · cout) are computed by `fill(target, row stride)`
  // onto zeros, then get their bias and, for a step, are finished.
  auto rows_out = [&](std::size_t r0, std::size_t rows, const auto& fill) {
    if (!step) {
      float* target = o + r0 * t_out;
      fill(target, t_out);
      for (std::size_t r = 0; r < rows; ++r)
        if (!sh.bias.empty())
          kernels::AddConstant(t_out, sh.bias[(r0 + r) % cout], target + r * t_out);
      return;
    }
    thread_local std::vector<float> scratch;
    if (scratch.size() < rows * t_out) scratch.resize(rows * t_out);
    std::fill(scratch.begin(), scratch.begin() + rows * t_out, 0.0f);
    fill(scratch.data(), t_out);
    for (std::size_t r = 0; r < rows; ++r) {
      float* row = scratch.data() + r * t_out;
      if (!sh.bias.empty()) kernels::AddConstant(t_out, sh.bias[(r0 + r) % cout], row);
      FinishStepRow(*step, r0 + r, row, t_out, sh.bias);
    }
  };
  if (cin_g == 1 && cout_g == 1) {
    parallel_for(batch * cout, std::max<std::size_t>(1, 16384 / (len * kernel)),
                 [&](std::size_t r0, std::size_t r1) {
                   for (std::size_t r = r0; r < r1; ++r) {
                     rows_out(r, 1, [&](float* orow, std::size_t) {
                       const float* xr = xp + r * len;
                       const float* wr = wp + (r % cout) * kernel;
                       for (std::size_t s = 0; s < len; ++s)
                         for (std::size_t j = 0; j < kernel; ++j)
                           orow[s * stride + j] += xr[s] * wr[j];
                     });
                   }
                 });
    return;
  }
  // y[s][(c, j)] = Σ_i x[i][s] · w[i][c][j], then each y[s][(c, j)] lands on output
  // position s · stride + j of channel c, added in order of s.
  // Written whole by the GEMM before it is read. Kept per thread, so that a streaming
  // caller's steps reuse it instead of faulting in fresh pages each time; the pool's
  // workers only read it inside this call, and the calling thread runs no other job while
  // it waits for them.
  // Long one-off inputs get a buffer of their own rather than pinning a large one.
  constexpr std::size_t kKeptFloats = std::size_t{1} << 21;
  thread_local std::vector<float> scratch;
  std::vector<float> once;
  std::vector<float>& buf = len * width <= kKeptFloats ? scratch : once;
  if (buf.size() < len * width) buf.resize(len * width);
  float* const y = buf.data();
  // Longer inputs are read in place by the packed GEMM (time as rows, channels `len`
  // apart). A few steps are copied out as contiguous rows: the dot-product kernels want them,
  // and the tiles stream a laid-out weight faster beside contiguous rows than beside rows
  // interleaved step by step.
  const bool in_place = packed ? len > kStepsAsRows : len > 4;
  std::vector<float> xt(len > 1 && !in_place ? len * cin_g : 0);
  for (std::size_t bi = 0; bi < batch; ++bi) {
    for (std::size_t g = 0; g < groups; ++g) {
      const float* xg = xp + (bi * cin + g * cin_g) * len;
      const float* wg = wp + g * cin_g * width;
      if (!xt.empty()) kernels::Transpose(xg, cin_g, len, len, xt.data());
      const kernels::MatRef a = in_place  ? kernels::MatRef{xg, 1, len}
                                : len > 1 ? kernels::MatRef{xt.data(), cin_g, 1}
                                          : kernels::MatRef{xg, 1, 1};
      kernels::GemmNT(len, width, cin_g, a, {wg, 1, width}, y, width,
                      packed && packed->size() == groups ? &(*packed)[g] : nullptr);
      const std::size_t r_g = bi * cout + g * cout_g;
      // Step by step over y's rows, so that y is read once in order; a step's rows a few
      // channels at a time, each finished while it is in the cache.
      parallel_for(cout_g, std::max<std::size_t>(1, 16384 / (len * kernel)),
                   [&](std::size_t c0, std::size_t c1) {
                     const std::size_t chunk = c1 - c0;
                     for (std::size_t c = c0; c < c1; c += chunk) {
                       const std::size_t rows = std::min(chunk, c1 - c);
                       rows_out(r_g + c, rows, [&](float* target, std::size_t target_stride) {
                         kernels::OverlapAdd(len, rows, kernel, stride, y + c * kernel, width,
                                             target, target_stride);
                       });
                     }
                   });
    }
  }
}

// The pairs layout of `weight` when it serves these parameters and an input of `len` steps
// gains by it; null otherwise.
const ConvTransposePairs* PairsFor(const ConvTranspose1dWeight* weight,
                                   const ConvTranspose1dParams& params, std::size_t len) {
  if (!weight) return nullptr;
  const ConvTransposePairs* pairs = weight->pairs();
  return pairs && params.groups == 1 && params.stride == pairs->stride() &&
                 ConvTransposePairs::Gains(len)
             ? pairs
             : nullptr;
}

// The transposed convolution over `weight`, or over `laid` (its layout) when given.
Result<Tensor> ConvTranspose1d(const Tensor& x, const Tensor& weight,
                               const std::optional<Tensor>& bias,
                               const ConvTranspose1dParams& params,
                               const ConvTranspose1dWeight* laid) {
  auto sh = ConvTrCheck(x, weight, bias, params);
  if (!sh) return base::Unexpected(sh.error());
  const ConvTransposePairs* pairs = PairsFor(laid, params, sh->len);
  auto io = ConvOperands(x, weight, {sh->batch, sh->cout, sh->t_out}, pairs == nullptr);
  if (!io) return base::Unexpected(io.error());
  if (io->out.elem_count() == 0) return io->out.to_dtype(x.dtype());
  if (pairs && !ConvTransposePairs::Suits(Ptr(io->x), io->x.elem_count())) {
    pairs = nullptr;
    float* o = TensorAccess::F32(io->out);
    std::fill(o, o + io->out.elem_count(), 0.0f);
  }
  if (pairs) {
    pairs->Run(sh->batch, sh->len, Ptr(io->x),
               {sh->bias.empty() ? nullptr : sh->bias.data(), nullptr, TensorAccess::F32(io->out),
                sh->t_out, nullptr});
  } else {
    ConvTranspose1dF32(*sh, params, Ptr(io->x), Ptr(io->w), TensorAccess::F32(io->out),
                       laid && params.groups == laid->groups() ? laid->layout() : nullptr, nullptr);
  }
  return io->out.to_dtype(x.dtype());
}

// The weight's `groups` matrices of n rows of k (group g at g · n · k, rows `row_stride` apart,
// columns `col_stride`) laid out for GemmNT; none for a non-f32 or empty weight.
Result<std::shared_ptr<const std::vector<kernels::PackedB>>> LayOut(const Tensor& weight,
                                                                    std::size_t groups,
                                                                    std::size_t n, std::size_t k,
                                                                    std::size_t row_stride,
                                                                    std::size_t col_stride) {
  if (weight.dtype() != DType::kF32 || weight.elem_count() == 0) return nullptr;
  auto wf = weight.contiguous();
  if (!wf) return base::Unexpected(wf.error());
  auto packed = std::make_shared<std::vector<kernels::PackedB>>();
  packed->reserve(groups);
  for (std::size_t g = 0; g < groups; ++g)
    packed->push_back(kernels::PackedB::Pack(n, k, {Ptr(*wf) + g * n * k, row_stride, col_stride}));
  return packed;
}

Error BadWeight(const char* op, const Tensor& weight, std::size_t groups) {
  return Shape(
      op, "weight " + DimsString(weight.dims()) + " for " + std::to_string(groups) + " groups");
}

}  // namespace

Result<LinearWeight> LinearWeight::Pack(const Tensor& weight) {
  if (weight.rank() != 2) return base::Unexpected(BadWeight("linear", weight, 1));
  LinearWeight w;
  w.weight_ = weight;
  const std::size_t out = weight.dims()[0], in = weight.dims()[1];
  auto packed = LayOut(weight, 1, out, in, in, 1);
  if (!packed) return base::Unexpected(packed.error());
  w.packed_ = std::move(*packed);
  return w;
}

Result<Conv1dWeight> Conv1dWeight::Pack(const Tensor& weight, std::size_t groups, bool in_place,
                                        bool fewer_products) {
  auto dw = weight.dims3();
  if (!dw) return base::Unexpected(dw.error());
  const std::size_t cout = (*dw)[0], depth = (*dw)[1] * (*dw)[2];
  if (groups == 0 || cout % groups != 0)
    return base::Unexpected(BadWeight("conv1d", weight, groups));
  Conv1dWeight w;
  w.weight_ = weight;
  w.groups_ = groups;
  // Depthwise convolutions add taps and read no matrix.
  if (cout == groups && (*dw)[1] == 1) return w;
  if (weight.dtype() != DType::kF32 || weight.elem_count() == 0) return w;
  auto wf = weight.contiguous();
  if (!wf) return base::Unexpected(wf.error());
  const std::size_t kernel = (*dw)[2];
  // Every layout holds the weight in the order its terms are added (see conv1d).
  auto tap_major =
      std::make_shared<const std::vector<float>>(TapMajor(Ptr(*wf), cout, (*dw)[1], kernel));
  const std::size_t cout_g = cout / groups;
  auto packed = std::make_shared<std::vector<kernels::PackedB>>();
  packed->reserve(groups);
  for (std::size_t g = 0; g < groups; ++g)
    packed->push_back(
        kernels::PackedB::Pack(cout_g, depth, {tap_major->data() + g * cout_g * depth, depth, 1}));
  w.packed_ = std::move(packed);
  if (in_place && groups == 1) {
    w.in_place_ = std::make_shared<const std::vector<float>>(
        kernels::LayOutConvRows(cout, depth, tap_major->data()));
  }
  // Long steps read the weight in that order too, and so do the products at an instruction
  // set the layout does not suit.
  if (kernel > 1) w.tap_major_ = std::move(tap_major);
  if (fewer_products && groups == 1 && kernel == 3) {
    w.minimal_ =
        std::make_shared<const Conv3Minimal>(Conv3Minimal::LayOut(cout, (*dw)[1], Ptr(*wf)));
  }
  return w;
}

Result<ConvTranspose1dWeight> ConvTranspose1dWeight::Pack(const Tensor& weight, std::size_t groups,
                                                          bool pairs) {
  auto dw = weight.dims3();
  if (!dw) return base::Unexpected(dw.error());
  const std::size_t cin = (*dw)[0], cout_g = (*dw)[1], kernel = (*dw)[2];
  if (groups == 0 || cin % groups != 0)
    return base::Unexpected(BadWeight("conv_transpose1d", weight, groups));
  ConvTranspose1dWeight w;
  w.weight_ = weight;
  w.groups_ = groups;
  const std::size_t cin_g = cin / groups, width = cout_g * kernel;
  if (cin_g == 1 && cout_g == 1) return w;
  auto packed = LayOut(weight, groups, width, cin_g, 1, width);
  if (!packed) return base::Unexpected(packed.error());
  w.packed_ = std::move(*packed);
  if (pairs && groups == 1 && kernel % 2 == 0 && weight.dtype() == DType::kF32 &&
      weight.elem_count() > 0) {
    auto wf = weight.contiguous();
    if (!wf) return base::Unexpected(wf.error());
    w.pairs_ = std::make_shared<const ConvTransposePairs>(cin, cout_g, kernel / 2, Ptr(*wf));
  }
  return w;
}

Result<Tensor> conv1d(const Tensor& x, const Tensor& weight, const std::optional<Tensor>& bias,
                      const Conv1dParams& params) {
  return Conv1d(x, weight, bias, params, nullptr);
}

Result<Tensor> conv1d(const Tensor& x, const Conv1dWeight& weight,
                      const std::optional<Tensor>& bias, const Conv1dParams& params) {
  return Conv1d(x, weight.weight(), bias, params,
                params.groups == weight.groups() ? &weight : nullptr);
}

Result<Tensor> conv1d(const Tensor& x, const Conv1dWeight& weight,
                      const std::optional<Tensor>& bias, const Conv1dParams& params,
                      const ConvOutput& then) {
  if (x.dtype() != DType::kF32 || (then.residual && then.residual->dtype() != DType::kF32))
    return base::Unexpected(Shape("conv1d", "an output pass needs f32 operands"));
  return Conv1d(x, weight.weight(), bias, params,
                params.groups == weight.groups() ? &weight : nullptr, then);
}

Result<Tensor> conv_transpose1d(const Tensor& x, const Tensor& weight,
                                const std::optional<Tensor>& bias,
                                const ConvTranspose1dParams& params) {
  return ConvTranspose1d(x, weight, bias, params, nullptr);
}

Result<Tensor> conv_transpose1d(const Tensor& x, const ConvTranspose1dWeight& weight,
                                const std::optional<Tensor>& bias,
                                const ConvTranspose1dParams& params) {
  return ConvTranspose1d(x, weight.weight(), bias, params, &weight);
}

Result<ConvTranspose1dStep> conv_transpose1d_step(const Tensor& x,
                                                  const ConvTranspose1dWeight& weight,
                                                  const std::optional<Tensor>& bias,
                                                  const ConvTranspose1dParams& params,
                                                  const Tensor& overlap) {
  const Tensor& w = weight.weight();
  auto sh = ConvTrCheck(x, w, bias, params);
  if (!sh) return base::Unexpected(sh.error());
  auto dov = overlap.dims3();
  if (!dov) return base::Unexpected(dov.error());
  const std::size_t o = (*dov)[2];
  if (x.dtype() != DType::kF32 || overlap.dtype() != DType::kF32 || (*dov)[0] != sh->batch ||
      (*dov)[1] != sh->cout || (sh->len > 0 && sh->t_out < o))
    return base::Unexpected(
        Shape("conv_transpose1d_step", "input " + DimsString(x.dims()) + ", weight " +
                                           DimsString(w.dims()) + " and overlap " +
                                           DimsString(overlap.dims()) + " (all f32)"));
  const std::size_t n = sh->len > 0 ? sh->t_out - o : 0;
  auto out = TensorAccess::New({sh->batch, sh->cout, n}, DType::kF32, false);
  if (!out) return base::Unexpected(out.error());
  if (sh->len == 0 || sh->batch * sh->cout == 0) return ConvTranspose1dStep{*out, overlap};
  auto tail = TensorAccess::New(overlap.dims(), DType::kF32, false);
  if (!tail) return base::Unexpected(tail.error());
  auto xf = x.contiguous();
  if (!xf) return base::Unexpected(xf.error());
  auto wf = F32Contiguous(w);
  if (!wf) return base::Unexpected(wf.error());
  auto ov = overlap.contiguous();
  if (!ov) return base::Unexpected(ov.error());
  const ConvTransposePairs* pairs = PairsFor(&weight, params, sh->len);
  if (pairs && o == pairs->stride() && ConvTransposePairs::Suits(Ptr(*xf), xf->elem_count())) {
    pairs->Run(sh->batch, sh->len, Ptr(*xf),
               {sh->bias.empty() ? nullptr : sh->bias.data(), Ptr(*ov), TensorAccess::F32(*out), n,
                TensorAccess::F32(*tail)});
    return ConvTranspose1dStep{std::move(*out), std::move(*tail)};
  }
  const StepOut step{Ptr(*ov), o, TensorAccess::F32(*out), TensorAccess::F32(*tail)};
  ConvTranspose1dF32(*sh, params, Ptr(*xf), Ptr(*wf), nullptr,
                     params.groups == weight.groups() ? weight.layout() : nullptr, &step);
  return ConvTranspose1dStep{std::move(*out), std::move(*tail)};
}

const char* F32KernelIsa() {
  const kernels::Isa isa = kernels::ActiveIsa();
  return isa == kernels::Isa::kAvx512 ? "AVX-512" : isa == kernels::Isa::kAvx2 ? "AVX2" : "scalar";
}

}  // namespace tensor
