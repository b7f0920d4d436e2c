/*
 * Builds new tensors from arithmetic, activations, sums, softmax and matrix products, and reports
 * bad shapes, dtypes or failed allocations through Result instead of throwing. A public function
 * here is mostly a thin wrapper: it hands a lambda to Unary or Binary, or an activation code to
 * Activated, and those helpers lay out the operands, allocate the output and run the loop. Results
 * keep the dtype of the first operand, with bf16 arithmetic done in f32. Strides and offsets count
 * elements, not bytes, and a broadcast dimension has stride 0, which is what lets the row walks
 * reuse an operand without copying it.
 */
#include "tensor/ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "activations.h"
#include "gemm.h"
#include "tensor/thread_pool.h"
#include "tensor_internal.h"

namespace tensor {
namespace {

// Element-wise work below this many elements stays on the calling thread.
constexpr std::size_t kElemGrain = 16384;

Result<Tensor> Contiguous(const Tensor& x) { return x.contiguous(); }

// Applies f to every element of x into a new contiguous tensor of x's dtype.
template <typename F>
Result<Tensor> Unary(const Tensor& x, F f) {
  // A view with gaps or swapped axes is packed first, so input and output share one flat index i.
  // The dims are unchanged by this, which is why the output can be sized from x.
  auto src = Contiguous(x);
  if (!src) return src;
  auto out = TensorAccess::New(x.dims(), x.dtype(), false);
  if (!out) return out;
  const std::size_t n = x.elem_count();
  if (n == 0) return out;
  if (x.dtype() == DType::kF32) {
    const float* in = static_cast<const float*>(src->raw_data());
    float* o = TensorAccess::F32(*out);
    parallel_for(n, kElemGrain, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) o[i] = f(in[i]);
    });
  } else {
    const std::uint16_t* in = static_cast<const std::uint16_t*>(src->raw_data());
    std::uint16_t* o = TensorAccess::BF16(*out);
    parallel_for(n, kElemGrain, [&](std::size_t b, std::size_t e) {
      // Both conversions surround the whole of f, so a compound f such as v * m + a rounds to bf16
      // once, not after each step.
      for (std::size_t i = b; i < e; ++i) o[i] = f32_to_bf16(f(bf16_to_f32(in[i])));
    });
  }
  return out;
}

// Combines two tensors element by element after stretching both to their common broadcast shape.
// Dtypes are not promoted: a mismatch is an error, and op only names the caller in the message.
// Operands that are f32 and contiguous after broadcasting take the flat loop; the rest, including
// bf16, go row by row through their strides.
template <typename F>
Result<Tensor> Binary(const Tensor& a, const Tensor& b, const char* op, F f) {
  if (a.dtype() != b.dtype())
    return base::Unexpected(Error::DTypeMismatch(std::string("dtype mismatch in ") + op + ": " +
                                                 std::string(DTypeName(a.dtype())) + " and " +
                                                 std::string(DTypeName(b.dtype()))));
  auto dims = BroadcastShape(a.dims(), b.dims(), op);
  if (!dims) return base::Unexpected(dims.error());
  auto ba = a.broadcast_as(*dims);
  if (!ba) return ba;
  auto bb = b.broadcast_as(*dims);
  if (!bb) return bb;
  auto out = TensorAccess::New(*dims, a.dtype(), false);
  if (!out) return out;
  const std::size_t n = out->elem_count();
  // Returning here keeps empty operands away from the storage pointers dereferenced below.
  if (n == 0) return out;
  const DType dtype = a.dtype();
  if (dtype == DType::kF32 && ba->is_contiguous() && bb->is_contiguous()) {
    // Same-shape f32 operands: one flat loop, spread over the pool.
    const float* x = static_cast<const float*>(ba->raw_data());
    const float* y = static_cast<const float*>(bb->raw_data());
    float* o = TensorAccess::F32(*out);
    parallel_for(n, kElemGrain, [&](std::size_t b0, std::size_t e0) {
      for (std::size_t i = b0; i < e0; ++i) o[i] = f(x[i], y[i]);
    });
    return out;
  }
  const std::size_t inner = dims->empty() ? 1 : dims->back();
  // Step between neighbours along the last axis, 0 where that axis is broadcast. A scalar has no
  // last axis, so it becomes one row of one element with steps of 0 and lands in the general loop,
  // reading x[0] and y[0].
  const std::size_t sa = dims->empty() ? 0 : ba->strides().back();
  const std::size_t sb = dims->empty() ? 0 : bb->strides().back();
  const char* pa = static_cast<const char*>(ba->storage()->data());
  const char* pb = static_cast<const char*>(bb->storage()->data());
  const std::size_t esize = DTypeSize(dtype);
  char* po = static_cast<char*>(TensorAccess::MutableBase(*out));
  std::array<const Strides*, 3> strides{&ba->strides(), &bb->strides(), &out->strides()};
  // Each callback receives the element offsets where one row starts in a, b and the output. For a
  // of [2,3] and b of [3], b is seen with strides {0,1}, so a contiguous a gives row starts 0 and
  // 3 while b starts at 0 both times.
  ForEachRow<3>(
      *dims, strides, {ba->offset(), bb->offset(), 0}, [&](const std::array<std::size_t, 3>& off) {
        if (dtype == DType::kF32) {
          const float* x = reinterpret_cast<const float*>(pa + off[0] * esize);
          const float* y = reinterpret_cast<const float*>(pb + off[1] * esize);
          float* o = reinterpret_cast<float*>(po + off[2] * esize);
          if (sa == 1 && sb == 1) {
            for (std::size_t i = 0; i < inner; ++i) o[i] = f(x[i], y[i]);
          } else if (sa == 1 && sb == 0) {
            // The repeated operand is read once into a local, leaving a loop with a single input
            // stream.
            const float yv = y[0];
            for (std::size_t i = 0; i < inner; ++i) o[i] = f(x[i], yv);
          } else if (sa == 0 && sb == 1) {
            const float xv = x[0];
            for (std::size_t i = 0; i < inner; ++i) o[i] = f(xv, y[i]);
          } else {
            for (std::size_t i = 0; i < inner; ++i) o[i] = f(x[i * sa], y[i * sb]);
          }
        } else {
          const void* x = pa + off[0] * esize;
          const void* y = pb + off[1] * esize;
          std::uint16_t* o = reinterpret_cast<std::uint16_t*>(po + off[2] * esize);
          for (std::size_t i = 0; i < inner; ++i)
            o[i] = f32_to_bf16(f(LoadAsF32(x, dtype, i * sa), LoadAsF32(y, dtype, i * sb)));
        }
      });
  return out;
}

// An activation over a new contiguous tensor, computed in f32 (bf16 rounded once).
Result<Tensor> Activated(const Tensor& x, kernels::Activation f, float alpha = 0.0f) {
  auto src = x.to_dtype(DType::kF32);
  if (!src) return src;
  src = src->contiguous();
  if (!src) return src;
  auto out = TensorAccess::New(x.dims(), DType::kF32, false);
  if (!out) return out;
  const std::size_t n = x.elem_count();
  if (n == 0) return out;
  const float* in = static_cast<const float*>(src->raw_data());
  float* o = TensorAccess::F32(*out);
  // Ranges are whole multiples of the vector width, so no element takes a scalar path.
  constexpr std::size_t kWidth = 8;
  // Work is divided in blocks of 8, so a range starts on a multiple of 8 however many threads
  // share it. With n = 20 there are 3 blocks; the range [1,3) starts at element 8, and its end is
  // cut from 24 to 20, giving a count of 12. The grain is divided by 8 as well, because it now
  // counts blocks.
  parallel_for((n + kWidth - 1) / kWidth, kElemGrain / kWidth, [&](std::size_t b, std::size_t e) {
    const std::size_t end = std::min(n, e * kWidth);
    kernels::Activate(f, alpha, in + b * kWidth, o + b * kWidth, end - b * kWidth);
  });
  return out->to_dtype(x.dtype());
}

}  // namespace

Result<Tensor> add(const Tensor& a, const Tensor& b) {
  return Binary(a, b, "add", [](float x, float y) { return x + y; });
}
Result<Tensor> sub(const Tensor& a, const Tensor& b) {
  return Binary(a, b, "sub", [](float x, float y) { return x - y; });
}
Result<Tensor> mul(const Tensor& a, const Tensor& b) {
  return Binary(a, b, "mul", [](float x, float y) { return x * y; });
}

Result<Tensor> affine(const Tensor& x, float m, float a) {
  return Unary(x, [m, a](float v) { return v * m + a; });
}

Result<Tensor> sqr(const Tensor& x) {
  return Unary(x, [](float v) { return v * v; });
}
// Follows IEEE rules without a domain check: +0 gives infinity and a negative value gives NaN.
Result<Tensor> rsqrt(const Tensor& x) {
  return Unary(x, [](float v) { return 1.0f / std::sqrt(v); });
}
Result<Tensor> cos(const Tensor& x) {
  return Unary(x, [](float v) { return std::cos(v); });
}
Result<Tensor> sin(const Tensor& x) {
  return Unary(x, [](float v) { return std::sin(v); });
}
Result<Tensor> sigmoid(const Tensor& x) { return Activated(x, kernels::Activation::kSigmoid); }
Result<Tensor> silu(const Tensor& x) { return Activated(x, kernels::Activation::kSilu); }
Result<Tensor> elu(const Tensor& x, float alpha) {
  return Activated(x, kernels::Activation::kElu, alpha);
}
// Writes into the caller's buffer and allocates no tensor. The shorter span sets the count, so
// surplus output elements keep their old values.
void elu_into(std::span<const float> in, float alpha, std::span<float> out) {
  kernels::Activate(kernels::Activation::kElu, alpha, in.data(), out.data(),
                    std::min(in.size(), out.size()));
}
Result<Tensor> gelu_erf(const Tensor& x) { return Activated(x, kernels::Activation::kGeluErf); }
Result<Tensor> gelu_tanh(const Tensor& x) { return Activated(x, kernels::Activation::kGeluTanh); }

// Sums over the given axes and leaves each as size 1, so the result broadcasts back against x.
// Repeating an axis is harmless, since it only sets the same dim to 1 again. An empty x skips the
// walk: shape [0,3] summed over axis 0 gives [1,3] filled with zeros.
Result<Tensor> sum_keepdim(const Tensor& x, std::span<const std::size_t> axes) {
  Dims dims = x.dims();
  for (std::size_t a : axes) {
    if (a >= dims.size())
      return base::Unexpected(Error::ShapeMismatch(OpError(
          "sum_keepdim", "axis " + std::to_string(a) + " of shape " + DimsString(x.dims()))));
    dims[a] = 1;
  }
  auto n_out = ElemCount(dims);
  if (!n_out) return base::Unexpected(n_out.error());
  // Sums accumulate in double, in row-major order of x.
  std::vector<double> acc(*n_out, 0.0);
  const Strides out_strides = ContiguousStrides(dims);
  Strides acc_strides(dims.size());
  // Stride 0 makes all positions along a reduced axis share one accumulator. For x of [2,3] over
  // axis 1, dims is [2,1] and acc_strides {1,0}, so row 1 adds its three values to acc[1]. Over
  // axis 0 they are {0,1}, so both rows add into acc[0..2]. An unreduced axis of size 1 also gets
  // 0, which changes nothing as its index stays 0.
  for (std::size_t i = 0; i < dims.size(); ++i) acc_strides[i] = dims[i] == 1 ? 0 : out_strides[i];
  const std::size_t inner = x.dims().empty() ? 1 : x.dims().back();
  const std::size_t sx = x.dims().empty() ? 0 : x.strides().back();
  const std::size_t sa = x.dims().empty() ? 0 : acc_strides.back();
  const char* px = static_cast<const char*>(x.storage() ? x.storage()->data() : nullptr);
  const std::size_t esize = DTypeSize(x.dtype());
  std::array<const Strides*, 2> strides{&x.strides(), &acc_strides};
  if (x.elem_count() > 0)
    ForEachRow<2>(x.dims(), strides, {x.offset(), 0}, [&](const std::array<std::size_t, 2>& off) {
      const void* row = px + off[0] * esize;
      double* a = acc.data() + off[1];
      for (std::size_t i = 0; i < inner; ++i) a[i * sa] += LoadAsF32(row, x.dtype(), i * sx);
    });
  std::vector<float> values(acc.begin(), acc.end());
  return Tensor::from_vec(values, dims, x.dtype());
}

Result<Tensor> softmax_last_dim(const Tensor& x) {
  if (x.rank() == 0)
    return base::Unexpected(
        Error::ShapeMismatch(OpError("softmax_last_dim", "a scalar has no axis")));
  auto src = x.to_dtype(DType::kF32);
  if (!src) return src;
  auto c = src->contiguous();
  if (!c) return c;
  auto out = TensorAccess::New(x.dims(), DType::kF32, false);
  if (!out) return out;
  const std::size_t n = x.dims().back();
  // A last axis of length 0 would divide by zero; it yields no rows instead.
  const std::size_t rows = n == 0 ? 0 : x.elem_count() / n;
  const float* in = static_cast<const float*>(c->raw_data());
  float* o = rows ? TensorAccess::F32(*out) : nullptr;
  // The grain is converted from elements to rows: n = 1000 gives 16 rows per chunk, and rows
  // longer than 16384 still give at least 1.
  parallel_for(rows, std::max<std::size_t>(1, kElemGrain / std::max<std::size_t>(n, 1)),
               [&](std::size_t b, std::size_t e) {
                 for (std::size_t r = b; r < e; ++r) {
                   const float* v = in + r * n;
                   float* w = o + r * n;
                   float mx = -INFINITY;
                   for (std::size_t i = 0; i < n; ++i) mx = std::max(mx, v[i]);
                   // Subtracting the maximum leaves the ratios unchanged but makes the largest
                   // exponent 0, so large finite inputs cannot overflow exp. The row {1,2,3}
                   // becomes {-2,-1,0}, then about {0.135,0.368,1}, and dividing by the sum 1.503
                   // gives {0.090,0.245,0.665}.
                   for (std::size_t i = 0; i < n; ++i) w[i] = v[i] - mx;
                   kernels::Activate(kernels::Activation::kExp, 0.0f, w, w, n);
                   float sum = 0.0f;
                   for (std::size_t i = 0; i < n; ++i) sum += w[i];
                   const float inv = 1.0f / sum;
                   for (std::size_t i = 0; i < n; ++i) w[i] *= inv;
                 }
               });
  return out->to_dtype(x.dtype());
}

// Multiplies the last two axes and broadcasts the ones before them. For a of [2,3,4] and b of
// [4,5], batch is [2], b is viewed as [2,4,5] and the result is [2,3,5].
Result<Tensor> matmul(const Tensor& a, const Tensor& b) {
  if (a.dtype() != b.dtype())
    return base::Unexpected(
        Error::DTypeMismatch("dtype mismatch in matmul: " + std::string(DTypeName(a.dtype())) +
                             " and " + std::string(DTypeName(b.dtype()))));
  if (a.rank() < 2 || b.rank() < 2 || a.dims()[a.rank() - 1] != b.dims()[b.rank() - 2])
    return base::Unexpected(Error::ShapeMismatch(OpError(
        "matmul", "cannot multiply " + DimsString(a.dims()) + " by " + DimsString(b.dims()))));
  const std::size_t m = a.dims()[a.rank() - 2];
  const std::size_t k = a.dims()[a.rank() - 1];
  const std::size_t n = b.dims()[b.rank() - 1];
  Dims batch_a(a.dims().begin(), a.dims().end() - 2);
  Dims batch_b(b.dims().begin(), b.dims().end() - 2);
  auto batch = BroadcastShape(batch_a, batch_b, "matmul");
  if (!batch) return base::Unexpected(batch.error());
  Dims da = *batch, db = *batch, dout = *batch;
  da.insert(da.end(), {m, k});
  db.insert(db.end(), {k, n});
  dout.insert(dout.end(), {m, n});
  // Work in f32; bf16 operands are converted and the result rounded once.
  auto af = a.to_dtype(DType::kF32);
  if (!af) return af;
  auto bf = b.to_dtype(DType::kF32);
  if (!bf) return bf;
  // Rows of a must be contiguous; b may be row- or column-contiguous (a transposed view).
  if (af->strides().back() != 1 && k > 1) {
    // Packing happens before broadcasting, so the copy holds only the operand's own elements and
    // not one copy per batch.
    af = af->contiguous();
    if (!af) return af;
  }
  // A [5,4] matrix viewed as [4,5] has strides {1,4}: its columns are already contiguous and need
  // no copy. With n == 1 there is no second column, so the column stride is irrelevant and neither
  // test applies.
  const bool b_transposed = bf->strides()[bf->rank() - 2] == 1 && n > 1;
  if (!b_transposed && bf->strides().back() != 1 && n > 1) {
    bf = bf->contiguous();
    if (!bf) return bf;
  }
  auto ba = af->broadcast_as(da);
  if (!ba) return ba;
  auto bb = bf->broadcast_as(db);
  if (!bb) return bb;
  auto out = TensorAccess::New(dout, DType::kF32, false);
  if (!out) return out;
  if (out->elem_count() == 0) return out->to_dtype(a.dtype());
  float* o = TensorAccess::F32(*out);
  if (k == 0) {
    // Empty sums; the operands may have no storage to point into.
    std::fill(o, o + out->elem_count(), 0.0f);
    return out->to_dtype(a.dtype());
  }
  const float* pa = static_cast<const float*>(ba->storage() ? ba->storage()->data() : nullptr);
  const float* pb = static_cast<const float*>(bb->storage() ? bb->storage()->data() : nullptr);
  const std::size_t ra = da.size();
  // An axis of length 1 is only indexed at 0, so its stride is replaced by 1 whatever the view
  // reports.
  const std::size_t a_rs = ba->strides()[ra - 2], a_cs = k > 1 ? ba->strides()[ra - 1] : 1;
  const std::size_t b_rs = bb->strides()[ra - 2], b_cs = n > 1 ? bb->strides()[ra - 1] : 1;
  // Iterate batches: rows of a "batch shape + [1]" walk give each batch's offsets.
  Dims walk = *batch;
  // The extra axis of length 1 makes each row of the walk stand for one batch. It also gives two
  // plain matrices, whose batch shape is empty, the walk [1] and thus one call.
  walk.push_back(1);
  Strides sa(ba->strides().begin(), ba->strides().end() - 2),
      sb(bb->strides().begin(), bb->strides().end() - 2);
  sa.push_back(0);
  sb.push_back(0);
  std::size_t index = 0;
  std::array<const Strides*, 2> strides{&sa, &sb};
  // Output position comes from index alone, so the walk has to visit batches one after another in
  // row-major order. In the [2,3,4] by [4,5] case with packed operands, the offsets into a are 0
  // and 12, those into b are 0 and 0, and the results start at 0 and 15.
  ForEachRow<2>(walk, strides, {ba->offset(), bb->offset()},
                [&](const std::array<std::size_t, 2>& off) {
                  // C = A · B = A · (Bᵀ)ᵀ: B's column j is "row j" of Bᵀ with row stride b_cs.
                  kernels::GemmNT(m, n, k, {pa + off[0], a_rs, a_cs}, {pb + off[1], b_cs, b_rs},
                                  o + index * m * n, n);
                  ++index;
                });
  return out->to_dtype(a.dtype());
}

}  // namespace tensor
