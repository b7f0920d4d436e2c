/*
 * Implements tensors as views, each a shape, strides and an offset over reference-counted Storage
 * that either owns its block or borrows memory. narrow, transpose and broadcast_as only rewrite
 * the view; operations that need a dense layout go through GatherInto, which reads strided
 * elements into a contiguous buffer, and ScatterInto, which does the reverse. Writes go through
 * SliceWrite, which first copies storage that is shared or borrowed unless the caller asked to
 * write in place. Owned blocks pass through a process-wide BlockCache when allocated and freed.
 */
#include "tensor/tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "tensor_internal.h"

namespace tensor {
namespace {

// Blocks are allocated with this alignment, so each operator delete has to be given the same
// value.
constexpr std::align_val_t kAlign{64};
// Refuse single allocations beyond this many bytes outright (a corrupt shape, not a model).
constexpr std::size_t kMaxBytes = std::size_t{1} << 40;

constexpr bool kKeepBlocks = !kAddressSanitizer;

// Large blocks that storage frees, kept for the next allocation of the same size: a streaming
// model allocates the same shapes at every step, and a large block fresh from the system
// arrives a page fault at a time, which costs as much as the arithmetic done on it. Bounded,
// the oldest blocks given back first; off under AddressSanitizer, which must see every block
// die. The bound holds what one speech session cycles through at true size (its key/value
// buffers, freed when it ends and taken again by the next session, and the blocks of the text
// prompt and of codec steps of one to four frames, about 100 MiB): a smaller one lets the
// session's end push out the codec's blocks, and every stream's first decode faults them in
// again.
class BlockCache {
 public:
  // Smaller blocks go straight back to the allocator and are never searched for.
  static constexpr std::size_t kMinBytes = std::size_t{64} << 10;
  // A quarter of the total bound, so the block just given survives the trimming in Give: the older
  // ones are dropped first, and it fits alone.
  static constexpr std::size_t kMaxBlockBytes = std::size_t{32} << 20;
  static constexpr std::size_t kMaxKeptBytes = std::size_t{128} << 20;

  // A kept block of exactly `bytes`, or nullptr.
  void* Take(std::size_t bytes) {
    if (!kKeepBlocks || bytes < kMinBytes) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    // Searches from the newest end, so the block freed last is reused first.
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      // Only an exact size will do: Storage works out the size again from its element count when
      // it frees the block, and kept_ is counted with that number.
      if (blocks_[i].first != bytes) continue;
      void* p = blocks_[i].second;
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
      kept_ -= bytes;
      return p;
    }
    return nullptr;
  }

  // Keeps `p` or frees it.
  void Give(void* p, std::size_t bytes) {
    if (!kKeepBlocks || bytes < kMinBytes || bytes > kMaxBlockBytes) {
      ::operator delete(p, kAlign);
      return;
    }
    // Collects the evicted blocks so that they are freed after the lock is released; other threads
    // do not wait while memory goes back to the system.
    std::vector<void*> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocks_.emplace_back(bytes, p);
      kept_ += bytes;
      std::size_t n = 0;
      // Five kept blocks of 32 MiB make 160 MiB, so the oldest one goes and 128 MiB stay.
      while (kept_ > kMaxKeptBytes) {
        kept_ -= blocks_[n].first;
        dropped.push_back(blocks_[n].second);
        ++n;
      }
      blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (void* d : dropped) ::operator delete(d, kAlign);
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::size_t, void*>> blocks_;  // oldest first
  std::size_t kept_ = 0;
};

// Never destroyed: storage may die during static destruction.
BlockCache& Blocks() {
  static BlockCache* const cache = new BlockCache;
  return *cache;
}

Error ShapeError(const char* op, const std::string& what) {
  return Error::ShapeMismatch(OpError(op, what));
}

// Copies the strided elements of `src` (any dtype) into contiguous `dst` of dtype `to`.
void GatherInto(const Tensor& src, void* dst, DType to) {
  const Dims& dims = src.dims();
  // A scalar has no axes and is handled as a single row of one element.
  const std::size_t inner = dims.empty() ? 1 : dims.back();
  const std::size_t step = dims.empty() ? 1 : src.strides().back();
  const DType from = src.dtype();
  const char* base = static_cast<const char*>(src.storage()->data());
  const std::size_t from_size = DTypeSize(from);
  char* out = static_cast<char*>(dst);
  const std::size_t to_size = DTypeSize(to);
  // The callback gets the element offset at which each row of the last axis starts. `out` just
  // moves on by one row per call, so the result is dense whatever the source strides are.
  std::array<const Strides*, 1> strides{&src.strides()};
  ForEachRow<1>(dims, strides, {src.offset()}, [&](const std::array<std::size_t, 1>& off) {
    const char* row = base + off[0] * from_size;
    // Adjacent elements of the same type can be copied as a block. A step of 0, from a broadcast
    // last axis, takes the loops below and repeats one element.
    if (from == to && step == 1) {
      std::memcpy(out, row, inner * to_size);
    } else if (to == DType::kF32) {
      float* o = reinterpret_cast<float*>(out);
      if (from == DType::kF32) {
        const float* r = reinterpret_cast<const float*>(row);
        for (std::size_t i = 0; i < inner; ++i) o[i] = r[i * step];
      } else {
        const std::uint16_t* r = reinterpret_cast<const std::uint16_t*>(row);
        for (std::size_t i = 0; i < inner; ++i) o[i] = bf16_to_f32(r[i * step]);
      }
    } else {
      // BF16 to BF16 moves the raw 16 bits without a trip through float, so each bit pattern
      // arrives unchanged.
      std::uint16_t* o = reinterpret_cast<std::uint16_t*>(out);
      if (from == DType::kF32) {
        const float* r = reinterpret_cast<const float*>(row);
        for (std::size_t i = 0; i < inner; ++i) o[i] = f32_to_bf16(r[i * step]);
      } else {
        const std::uint16_t* r = reinterpret_cast<const std::uint16_t*>(row);
        for (std::size_t i = 0; i < inner; ++i) o[i] = r[i * step];
      }
    }
    out += inner * to_size;
  });
}

// Writes contiguous `src` (dtype of `dst`) into the strided elements of `dst`.
void ScatterInto(const void* src, Tensor& dst) {
  const Dims& dims = dst.dims();
  const std::size_t inner = dims.empty() ? 1 : dims.back();
  const std::size_t step = dims.empty() ? 1 : dst.strides().back();
  const std::size_t size = DTypeSize(dst.dtype());
  char* base = static_cast<char*>(TensorAccess::MutableBase(dst));
  const char* in = static_cast<const char*>(src);
  // The mirror of GatherInto: here the destination is strided and `src` is used up row by row. The
  // two must not overlap, since memcpy does not allow it; SliceWrite makes a temporary copy for
  // that reason.
  std::array<const Strides*, 1> strides{&dst.strides()};
  ForEachRow<1>(dims, strides, {dst.offset()}, [&](const std::array<std::size_t, 1>& off) {
    char* row = base + off[0] * size;
    if (step == 1) {
      std::memcpy(row, in, inner * size);
    } else {
      // Copies by element size, so one loop serves both element types.
      for (std::size_t i = 0; i < inner; ++i)
        std::memcpy(row + i * step * size, in + i * size, size);
    }
    in += inner * size;
  });
}

}  // namespace

std::string OpError(const char* op, const std::string& what) {
  return std::string("shape mismatch in ") + op + ": " + what;
}

// ---- Storage ----

Result<std::shared_ptr<Storage>> Storage::Allocate(DType dtype, std::size_t elems, bool zeroed) {
  std::size_t bytes = 0;
  // Rejects a product that wraps as well as one above the limit, before any memory is requested.
  if (__builtin_mul_overflow(elems, DTypeSize(dtype), &bytes) || bytes > kMaxBytes)
    return base::Unexpected(Error::OutOfMemory("cannot allocate " + std::to_string(elems) + " " +
                                               std::string(DTypeName(dtype)) + " elements"));
  void* data = nullptr;
  // Zero elements get no block at all, so data_ stays null and the code that copies has to skip
  // empty tensors.
  if (bytes > 0) {
    data = Blocks().Take(bytes);
    if (data == nullptr) data = ::operator new(bytes, kAlign, std::nothrow);
    if (data == nullptr)
      return base::Unexpected(
          Error::OutOfMemory("cannot allocate " + std::to_string(bytes) + " bytes"));
    // Needed for reused blocks above all, which still hold what their last owner wrote. Without
    // `zeroed` the contents are arbitrary, and the caller has to fill every element.
    if (zeroed) std::memset(data, 0, bytes);
  }
  std::shared_ptr<Storage> s(new (std::nothrow) Storage());
  if (!s) {
    // No Storage exists yet to free the block in its destructor, so it is released by hand.
    if (data) ::operator delete(data, kAlign);
    return base::Unexpected(Error::OutOfMemory("cannot allocate tensor storage"));
  }
  s->dtype_ = dtype;
  s->elems_ = elems;
  s->data_ = data;
  s->owned_ = true;
  return s;
}

std::shared_ptr<Storage> Storage::Borrow(DType dtype, const void* data, std::size_t elems,
                                         std::shared_ptr<const void> keep_alive) {
  // The memory stays the caller's: keep_alive_ holds whatever object backs it for as long as this
  // storage lives. With owned_ false the destructor frees nothing, and SliceWrite never writes
  // into it.
  std::shared_ptr<Storage> s(new Storage());
  s->dtype_ = dtype;
  s->elems_ = elems;
  s->data_ = data;
  s->owned_ = false;
  s->keep_alive_ = std::move(keep_alive);
  return s;
}

Storage::~Storage() {
  // The size has to equal the one Allocate computed, because the cache files the block under it.
  // The const_cast is sound: owned blocks were allocated as writable memory.
  if (owned_ && data_ != nullptr)
    Blocks().Give(const_cast<void*>(data_), elems_ * DTypeSize(dtype_));
}

// ---- Tensor ----

Tensor::Tensor() : dims_{0}, strides_{1} {}

// dtype_ is read from the member storage_, as the parameter has already been moved from. Without
// storage the type defaults to f32.
Tensor::Tensor(std::shared_ptr<Storage> storage, Dims dims, Strides strides, std::size_t offset)
    : storage_(std::move(storage)),
      dims_(std::move(dims)),
      strides_(std::move(strides)),
      offset_(offset),
      dtype_(storage_ ? storage_->dtype() : DType::kF32) {}

// ElemCount runs first, so a shape whose element count overflows fails before anything is
// allocated.
Result<Tensor> TensorAccess::New(const Dims& dims, DType dtype, bool zeroed) {
  auto n = ElemCount(dims);
  if (!n) return base::Unexpected(n.error());
  auto storage = Storage::Allocate(dtype, *n, zeroed);
  if (!storage) return base::Unexpected(storage.error());
  return Make(std::move(*storage), dims, ContiguousStrides(dims), 0);
}

Result<Tensor> Tensor::zeros(const Dims& dims, DType dtype, Device device) {
  return full(0.0f, dims, dtype, device);
}

Result<Tensor> Tensor::ones(const Dims& dims, DType dtype, Device device) {
  return full(1.0f, dims, dtype, device);
}

Result<Tensor> Tensor::full(float value, const Dims& dims, DType dtype, Device device) {
  if (!device.is_cpu()) return base::Unexpected(Device::Metal(0).error());
  // Only positive zero may use cleared memory. Negative zero compares equal to 0.0f but has its
  // sign bit set, so it goes through the fill below.
  auto t = TensorAccess::New(dims, dtype, value == 0.0f && !std::signbit(value));
  if (!t) return t;
  if (value != 0.0f || std::signbit(value)) {
    const std::size_t n = t->elem_count();
    if (dtype == DType::kF32) {
      std::fill_n(TensorAccess::F32(*t), n, value);
    } else {
      std::fill_n(TensorAccess::BF16(*t), n, f32_to_bf16(value));
    }
  }
  return t;
}

Result<Tensor> Tensor::from_vec(std::span<const float> values, const Dims& dims, DType dtype,
                                Device device) {
  if (!device.is_cpu()) return base::Unexpected(Device::Metal(0).error());
  auto n = ElemCount(dims);
  if (!n) return base::Unexpected(n.error());
  // Both sides have to match exactly; neither padding nor truncation takes place.
  if (*n != values.size())
    return base::Unexpected(ShapeError(
        "from_vec",
        std::to_string(values.size()) + " values do not fill shape " + DimsString(dims)));
  auto t = TensorAccess::New(dims, dtype, false);
  if (!t) return t;
  if (dtype == DType::kF32) {
    // An empty tensor has a null data pointer, which memcpy must not be given even for zero bytes.
    if (*n) std::memcpy(TensorAccess::F32(*t), values.data(), *n * 4);
  } else {
    std::uint16_t* out = TensorAccess::BF16(*t);
    for (std::size_t i = 0; i < *n; ++i) out[i] = f32_to_bf16(values[i]);
  }
  return t;
}

Result<Tensor> Tensor::from_bf16_bits(std::span<const std::uint16_t> bits, const Dims& dims,
                                      Device device) {
  if (!device.is_cpu()) return base::Unexpected(Device::Metal(0).error());
  auto n = ElemCount(dims);
  if (!n) return base::Unexpected(n.error());
  if (*n != bits.size())
    return base::Unexpected(
        ShapeError("from_bf16_bits",
                   std::to_string(bits.size()) + " values do not fill shape " + DimsString(dims)));
  auto t = TensorAccess::New(dims, DType::kBF16, false);
  if (!t) return t;
  // The bits are stored as they come, with no conversion through float.
  if (*n) std::memcpy(TensorAccess::BF16(*t), bits.data(), *n * 2);
  return t;
}

Result<Tensor> Tensor::from_storage(std::shared_ptr<Storage> storage, const Dims& dims) {
  if (!storage) return base::Unexpected(Error::Msg("from_storage: no storage"));
  auto n = ElemCount(dims);
  if (!n) return base::Unexpected(n.error());
  // The shape has to use up the whole storage. The tensor shares it without copying, and a part of
  // it is reached with narrow afterwards.
  if (*n != storage->elems())
    return base::Unexpected(ShapeError(
        "from_storage",
        std::to_string(storage->elems()) + " elements do not fill shape " + DimsString(dims)));
  return Tensor(std::move(storage), dims, ContiguousStrides(dims), 0);
}

std::size_t Tensor::elem_count() const {
  std::size_t n = 1;
  for (std::size_t d : dims_) n *= d;
  return n;
}

bool Tensor::is_contiguous() const {
  // `step` is the stride a dense row-major layout would have at each axis, worked out from the
  // last axis backwards. The offset plays no part, so a narrowed first axis still counts as
  // contiguous.
  std::size_t step = 1;
  for (std::size_t i = dims_.size(); i-- > 0;) {
    if (dims_[i] == 0) return true;
    // The stride of an axis of length 1 is never stepped along, so its value is ignored: [2, 1, 3]
    // with strides [3, 99, 1] is contiguous.
    if (dims_[i] != 1 && strides_[i] != step) return false;
    step *= dims_[i];
  }
  return true;
}

Result<std::size_t> Tensor::dim(std::size_t d) const {
  if (d >= dims_.size())
    return base::Unexpected(ShapeError(
        "dim", "axis " + std::to_string(d) + " of a tensor of shape " + DimsString(dims_)));
  return dims_[d];
}

template <std::size_t N>
static Result<std::array<std::size_t, N>> DimsN(const Dims& dims) {
  if (dims.size() != N)
    return base::Unexpected(Error::ShapeMismatch("unexpected rank, expected: " + std::to_string(N) +
                                                 ", got: " + std::to_string(dims.size()) + " (" +
                                                 DimsString(dims) + ")"));
  std::array<std::size_t, N> out{};
  std::copy(dims.begin(), dims.end(), out.begin());
  return out;
}

Result<std::array<std::size_t, 2>> Tensor::dims2() const { return DimsN<2>(dims_); }
Result<std::array<std::size_t, 3>> Tensor::dims3() const { return DimsN<3>(dims_); }
Result<std::array<std::size_t, 4>> Tensor::dims4() const { return DimsN<4>(dims_); }

const void* Tensor::raw_data() const {
  // Callers have to expect null for an empty tensor. Otherwise the pointer is to the view's first
  // element, offset included, and not to the start of the storage.
  if (!storage_ || elem_count() == 0) return nullptr;
  return static_cast<const char*>(storage_->data()) + offset_ * DTypeSize(dtype_);
}

Result<std::span<const float>> Tensor::f32_span() const {
  if (dtype_ != DType::kF32)
    return base::Unexpected(
        Error::DTypeMismatch("expected an f32 tensor, got " + std::string(DTypeName(dtype_))));
  // A span can only describe adjacent elements, so transposed or broadcast views are refused here;
  // to_vec reads those by copying.
  if (!is_contiguous())
    return base::Unexpected(
        Error::Msg("expected a contiguous tensor of shape " + DimsString(dims_)));
  const std::size_t n = elem_count();
  if (n == 0) return std::span<const float>();
  // The span does not hold the storage: a tensor handle has to outlive it.
  return std::span<const float>(static_cast<const float*>(raw_data()), n);
}

Result<std::vector<float>> Tensor::to_vec() const {
  std::vector<float> out;
  const std::size_t n = elem_count();
  if (n == 0) return out;
  out.resize(n);
  GatherInto(*this, out.data(), DType::kF32);
  return out;
}

Result<std::vector<std::uint16_t>> Tensor::to_bf16_bits() const {
  // Refuses f32 instead of rounding it; a caller who wants the rounding converts with to_dtype
  // first.
  if (dtype_ != DType::kBF16)
    return base::Unexpected(
        Error::DTypeMismatch("to_bf16_bits of an " + std::string(DTypeName(dtype_)) + " tensor"));
  std::vector<std::uint16_t> out(elem_count());
  if (!out.empty()) GatherInto(*this, out.data(), DType::kBF16);
  return out;
}

Result<float> Tensor::to_scalar() const {
  // Counts elements and not axes, so shapes [], [1] and [1, 1] are all accepted.
  if (elem_count() != 1)
    return base::Unexpected(
        ShapeError("to_scalar", "tensor of shape " + DimsString(dims_) + " is not a single value"));
  return LoadAsF32(raw_data(), dtype_, 0);
}

Result<Tensor> Tensor::narrow(std::size_t dim, std::size_t start, std::size_t len) const {
  if (dim >= dims_.size())
    return base::Unexpected(
        ShapeError("narrow", "axis " + std::to_string(dim) + " of shape " + DimsString(dims_)));
  // Written as a subtraction because start + len could wrap; the first test keeps dims_[dim] -
  // start from going below zero.
  if (start > dims_[dim] || len > dims_[dim] - start)
    return base::Unexpected(ShapeError(
        "narrow", "positions [" + std::to_string(start) + ", " + std::to_string(start + len) +
                      ") of axis " + std::to_string(dim) + " of shape " + DimsString(dims_)));
  Tensor out = *this;
  out.dims_[dim] = len;
  // Shape [4, 3] with strides [3, 1], narrowed on axis 0 from position 2, moves the offset by 6.
  // An empty range leaves it alone, since `start` may then equal the axis length and point past
  // the last element.
  if (len > 0) out.offset_ += start * strides_[dim];
  return out;
}

Result<Tensor> Tensor::transpose(std::size_t dim0, std::size_t dim1) const {
  if (dim0 >= dims_.size() || dim1 >= dims_.size())
    return base::Unexpected(ShapeError("transpose", "axes " + std::to_string(dim0) + " and " +
                                                        std::to_string(dim1) + " of shape " +
                                                        DimsString(dims_)));
  // Shares the storage and swaps only the description: [2, 3] with strides [3, 1] becomes [3, 2]
  // with strides [1, 3], which is no longer contiguous.
  Tensor out = *this;
  std::swap(out.dims_[dim0], out.dims_[dim1]);
  std::swap(out.strides_[dim0], out.strides_[dim1]);
  return out;
}

Result<Tensor> Tensor::contiguous() const {
  // A default-constructed tensor is empty and has no storage; it goes through copy() and comes
  // back with one.
  if (is_contiguous() && storage_) return *this;
  return copy();
}

Result<Tensor> Tensor::copy() const {
  auto out = TensorAccess::New(dims_, dtype_, false);
  if (!out) return out;
  // The guard also covers a source without storage, which GatherInto would dereference.
  if (out->elem_count() > 0) GatherInto(*this, out->storage_->mutable_data(), dtype_);
  return out;
}

Result<Tensor> Tensor::reshape(const Dims& dims) const {
  auto n = ElemCount(dims);
  if (!n) return base::Unexpected(n.error());
  if (*n != elem_count())
    return base::Unexpected(
        ShapeError("reshape", "cannot reshape " + DimsString(dims_) + " into " + DimsString(dims)));
  // A dense view can take the new shape over the same storage, so the result shares its elements
  // with this tensor and keeps the offset. Other layouts are copied into row-major order first,
  // and the offset returns to 0.
  if (is_contiguous() && storage_) return Tensor(storage_, dims, ContiguousStrides(dims), offset_);
  auto c = copy();
  if (!c) return c;
  return Tensor(c->storage_, dims, ContiguousStrides(dims), 0);
}

Result<Tensor> Tensor::broadcast_as(const Dims& dims) const {
  if (dims.size() < dims_.size())
    return base::Unexpected(ShapeError(
        "broadcast_as", "cannot broadcast " + DimsString(dims_) + " to " + DimsString(dims)));
  const std::size_t lead = dims.size() - dims_.size();
  // Axes start with stride 0, which makes all positions along them read the same element.
  // Broadcasting [3] to [2, 3] gives strides [0, 1]: one stored row seen twice, with nothing
  // copied.
  Strides strides(dims.size(), 0);
  for (std::size_t i = 0; i < dims_.size(); ++i) {
    if (dims_[i] == dims[lead + i]) {
      strides[lead + i] = strides_[i];
    } else if (dims_[i] == 1) {
      strides[lead + i] = 0;
    } else {
      return base::Unexpected(ShapeError(
          "broadcast_as", "cannot broadcast " + DimsString(dims_) + " to " + DimsString(dims)));
    }
  }
  return Tensor(storage_, dims, std::move(strides), offset_);
}

Result<Tensor> Tensor::to_dtype(DType dtype) const {
  // Returns another handle to the same storage, not a copy. A later slice_set on either one copies
  // first; slice_set_shared does not.
  if (dtype == dtype_) return *this;
  auto out = TensorAccess::New(dims_, dtype, false);
  if (!out) return out;
  if (out->elem_count() > 0) GatherInto(*this, out->storage_->mutable_data(), dtype);
  return out;
}

Result<Tensor> Tensor::cat(std::span<const Tensor> tensors, std::size_t dim) {
  if (tensors.empty()) return base::Unexpected(ShapeError("cat", "no tensors to join"));
  const Tensor& first = tensors[0];
  if (dim >= first.rank())
    return base::Unexpected(
        ShapeError("cat", "axis " + std::to_string(dim) + " of shape " + DimsString(first.dims_)));
  Dims dims = first.dims_;
  // Set to zero so that the loop can add up the joined lengths: [2, 3] and [2, 5] along axis 1
  // give [2, 8].
  dims[dim] = 0;
  for (const Tensor& t : tensors) {
    if (t.dtype_ != first.dtype_)
      return base::Unexpected(
          Error::DTypeMismatch("dtype mismatch in cat: " + std::string(DTypeName(first.dtype_)) +
                               " and " + std::string(DTypeName(t.dtype_))));
    bool fits = t.rank() == first.rank();
    for (std::size_t i = 0; fits && i < t.rank(); ++i)
      fits = i == dim || t.dims_[i] == first.dims_[i];
    if (!fits)
      return base::Unexpected(ShapeError("cat", "along axis " + std::to_string(dim) + ": " +
                                                    DimsString(first.dims_) + " and " +
                                                    DimsString(t.dims_)));
    // The other axes have to match, but this one is a sum and needs its own overflow check.
    if (__builtin_add_overflow(dims[dim], t.dims_[dim], &dims[dim]))
      return base::Unexpected(ShapeError("cat", "joined axis too long"));
  }
  auto out = TensorAccess::New(dims, first.dtype_, false);
  if (!out) return out;
  std::size_t pos = 0;
  for (const Tensor& t : tensors) {
    const std::size_t len = t.dims_[dim];
    if (len == 0) continue;
    // A view of the result covering just this part; in the example above the two parts start at
    // positions 0 and 3. Writing through it fills `out`, since both share one storage.
    auto dst = out->narrow(dim, pos, len);
    if (!dst) return base::Unexpected(dst.error());
    // Another axis may be zero although `len` is not; then there are no elements and raw_data() is
    // null.
    if (t.elem_count() > 0) {
      std::vector<char> tmp;
      const void* src = t.raw_data();
      // ScatterInto reads its source densely, so a strided part is gathered into a temporary
      // buffer first.
      if (!t.is_contiguous()) {
        tmp.resize(t.elem_count() * DTypeSize(t.dtype_));
        GatherInto(t, tmp.data(), t.dtype_);
        src = tmp.data();
      }
      ScatterInto(src, *dst);
    }
    pos += len;
  }
  return out;
}

Result<void> Tensor::slice_set(const Tensor& src, std::size_t dim, std::size_t start) {
  // Other handles to the storage keep their old contents, because a shared storage is copied
  // before the write.
  return SliceWrite(src, dim, start, false);
}

Result<void> Tensor::slice_set_shared(const Tensor& src, std::size_t dim, std::size_t start) {
  // Writes into the common storage, so every handle to it sees the new elements. Fails where that
  // is impossible instead of copying.
  return SliceWrite(src, dim, start, true);
}

Result<void> Tensor::SliceWrite(const Tensor& src, std::size_t dim, std::size_t start,
                                bool shared) {
  if (src.dtype_ != dtype_)
    return base::Unexpected(
        Error::DTypeMismatch("dtype mismatch in slice_set: " + std::string(DTypeName(dtype_)) +
                             " and " + std::string(DTypeName(src.dtype_))));
  bool fits = dim < rank() && src.rank() == rank();
  for (std::size_t i = 0; fits && i < rank(); ++i) fits = i == dim || src.dims_[i] == dims_[i];
  if (!fits)
    return base::Unexpected(ShapeError("slice_set", DimsString(src.dims_) + " into " +
                                                        DimsString(dims_) + " along axis " +
                                                        std::to_string(dim)));
  const std::size_t len = src.dims_[dim];
  // The same form of range check as in narrow, so a huge `start` cannot wrap around and pass.
  if (start > dims_[dim] || len > dims_[dim] - start)
    return base::Unexpected(ShapeError(
        "slice_set", "positions [" + std::to_string(start) + ", " + std::to_string(start + len) +
                         ") of axis " + std::to_string(dim) + " of shape " + DimsString(dims_)));
  // Comes before the check for writable storage, so writing nothing succeeds on borrowed storage
  // too.
  if (src.elem_count() == 0) return {};
  // A layout in which one element stands for several positions (a broadcast view).
  bool aliased = false;
  // Stride 0 matters only on an axis longer than 1; with a single position no element is shared.
  for (std::size_t i = 0; i < rank(); ++i) aliased |= strides_[i] == 0 && dims_[i] > 1;
  const bool writable = storage_ && storage_->owned();
  if (shared && (!writable || aliased))
    return base::Unexpected(ShapeError(
        "slice_set_shared", std::string(writable ? "a broadcast view" : "borrowed storage") +
                                " cannot be written in place"));
  // Read the source first when it may share our storage: the write must see it as it was.
  std::vector<char> tmp;
  const void* src_data = src.raw_data();
  // Covers `src` being this very tensor, or a view that overlaps the target range. It has to run
  // before the copy below replaces *this, and it also gives ScatterInto the dense source it needs.
  if (src.storage_ == storage_ || !src.is_contiguous()) {
    tmp.resize(src.elem_count() * DTypeSize(dtype_));
    GatherInto(src, tmp.data(), dtype_);
    src_data = tmp.data();
  }
  // Copy on write: storage another handle holds, a borrowed file, or a broadcast view gets
  // storage of its own first.
  if (!shared && (!storage_ || !storage_->owned() || storage_.use_count() > 1 || aliased)) {
    // Afterwards this handle has a dense storage to itself, so the next slice_set can write in
    // place as long as no other handle takes hold of it.
    auto own = copy();
    if (!own) return base::Unexpected(own.error());
    *this = std::move(*own);
  }
  // Made only after the use_count() test above: this view holds the storage as well, and would
  // make it look shared.
  auto dst = narrow(dim, start, len);
  if (!dst) return base::Unexpected(dst.error());
  // `dst` is a second handle to our storage only for the duration of this write.
  ScatterInto(src_data, *dst);
  return {};
}

}  // namespace tensor
