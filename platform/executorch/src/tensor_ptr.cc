/*
 * Builds tensors whose shape arrays, optional owned bytes and handle live together in one
 * reference-counted Storage. The public makers fill a Storage and pass it to Make, which checks
 * it, derives missing strides and dim order, and returns a pointer to the handle that shares
 * ownership of the whole Storage. Allocation of a blank tensor computes its byte count from the
 * layout and then goes through the owning maker, so it meets the same checks.
 */
#include "executorch/extension/tensor/tensor_ptr.h"

#include <algorithm>
#include <numeric>

#include "executorch/extension/tensor/tensor_ptr_maker.h"

namespace executorch::extension {

using ::executorch::aten::DimOrderType;
using ::executorch::aten::ScalarType;
using ::executorch::aten::SizesType;
using ::executorch::aten::StridesType;
using ::executorch::aten::Tensor;
using ::executorch::aten::TensorImpl;
using ::executorch::aten::TensorShapeDynamism;

namespace {

// Everything a TensorPtr keeps alive: metadata arrays, owned bytes, the impl and the handle.
struct Storage {
  std::vector<SizesType> sizes;
  std::vector<DimOrderType> dim_order;
  std::vector<StridesType> strides;
  std::vector<uint8_t> owned;
  void* data = nullptr;
  std::function<void(void*)> deleter;
  // Placeholder until Make assigns the real one, once the arrays it points into have their final
  // contents.
  TensorImpl impl{ScalarType::Float, 0, nullptr};
  Tensor tensor{nullptr};

  Storage() = default;
  // impl points into this object's vectors and tensor points at impl, so a copy would refer back
  // to the original.
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() {
    if (deleter) deleter(data);
  }
};

// Row-major strides: sizes {2, 3} give {3, 1}. A zero size is treated as 1 so that the strides
// outside it do not collapse to 0.
std::vector<StridesType> ContiguousStrides(const std::vector<SizesType>& sizes) {
  std::vector<StridesType> strides(sizes.size());
  StridesType stride = 1;
  for (size_t i = sizes.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= std::max<SizesType>(sizes[i], 1);
  }
  return strides;
}

// Elements from the first to one past the furthest element under `strides`.
size_t ExtentElements(const std::vector<SizesType>& sizes,
                      const std::vector<StridesType>& strides) {
  ET_CHECK_MSG(strides.size() == sizes.size(), "Strides have %zu entries for a tensor of rank %zu",
               strides.size(), sizes.size());
  size_t last = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    ET_CHECK_MSG(sizes[i] >= 0 && strides[i] >= 0, "Negative size or stride at dimension %zu", i);
    if (sizes[i] == 0) return 0;
    // The furthest element sits at the last index of each dimension: sizes {2, 3} with strides {1,
    // 2} reach 1*1 + 2*2 = 5, an extent of 6.
    last += static_cast<size_t>(sizes[i] - 1) * static_cast<size_t>(strides[i]);
  }
  return last + 1;
}

// Outermost dimension first: larger strides come first; ties keep their order.
std::vector<DimOrderType> DimOrderFromStrides(const std::vector<StridesType>& strides) {
  std::vector<DimOrderType> order(strides.size());
  std::iota(order.begin(), order.end(), 0);
  // Strides {1, 2} sort to the order {1, 0}. Stability matters for equal strides, as with {8, 8,
  // 1}, where dimension 0 must stay ahead of dimension 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](DimOrderType a, DimOrderType b) { return strides[a] > strides[b]; });
  return order;
}

// Takes over a Storage whose sizes and data are set. Empty strides or dim order mean "derive it";
// arrays given by the caller must match the rank, or the process aborts.
TensorPtr Make(std::unique_ptr<Storage> storage, ScalarType type, TensorShapeDynamism dynamism) {
  const size_t dim = storage->sizes.size();
  ET_CHECK_MSG(dim <= 16, "Tensor rank %zu is larger than 16", dim);
  for (size_t i = 0; i < dim; ++i) {
    ET_CHECK_MSG(storage->sizes[i] >= 0, "Size must be non-negative, got %d at dimension %zu",
                 storage->sizes[i], i);
  }
  ET_CHECK_MSG(::executorch::runtime::isValid(type), "Invalid scalar type %d",
               static_cast<int>(type));
  if (storage->strides.empty()) storage->strides = ContiguousStrides(storage->sizes);
  ET_CHECK_MSG(storage->strides.size() == dim, "Strides have %zu entries for a tensor of rank %zu",
               storage->strides.size(), dim);
  // Must follow the strides, since the order is derived from them.
  if (storage->dim_order.empty()) storage->dim_order = DimOrderFromStrides(storage->strides);
  ET_CHECK_MSG(storage->dim_order.size() == dim,
               "Dim order has %zu entries for a tensor of rank %zu", storage->dim_order.size(),
               dim);
  // The impl keeps raw pointers into the Storage's vectors, so these must not be resized in size
  // or reallocated from here on.
  storage->impl = TensorImpl(type, static_cast<ssize_t>(dim), storage->sizes.data(), storage->data,
                             storage->dim_order.data(), storage->strides.data(), dynamism);
  storage->tensor = Tensor(&storage->impl);
  std::shared_ptr<Storage> shared(std::move(storage));
  Tensor* tensor = &shared->tensor;
  // Aliasing constructor: callers see a Tensor, but the count they hold is the Storage's, so the
  // arrays, bytes and deleter last as long as the last TensorPtr.
  return TensorPtr(std::move(shared), tensor);
}

}  // namespace

TensorPtr make_tensor_ptr(std::vector<SizesType> sizes, void* data,
                          std::vector<DimOrderType> dim_order, std::vector<StridesType> strides,
                          ScalarType type, TensorShapeDynamism dynamism,
                          std::function<void(void*)> deleter) {
  auto storage = std::make_unique<Storage>();
  storage->sizes = std::move(sizes);
  storage->dim_order = std::move(dim_order);
  storage->strides = std::move(strides);
  storage->data = data;
  storage->deleter = std::move(deleter);
  return Make(std::move(storage), type, dynamism);
}

TensorPtr make_tensor_ptr(std::vector<SizesType> sizes, std::vector<uint8_t> data,
                          std::vector<DimOrderType> dim_order, std::vector<StridesType> strides,
                          ScalarType type, TensorShapeDynamism dynamism) {
  auto storage = std::make_unique<Storage>();
  storage->sizes = std::move(sizes);
  storage->dim_order = std::move(dim_order);
  storage->strides = std::move(strides);
  storage->owned = std::move(data);
  // Take the address only after the bytes have moved into the Storage, which owns them from here
  // on.
  storage->data = storage->owned.data();
  // Read now, because the Storage is given away on the next line.
  const size_t have = storage->owned.size();
  TensorPtr tensor = Make(std::move(storage), type, dynamism);
  // Measured on the finished tensor, so strides that Make derived are counted too. The match must
  // be exact: surplus bytes abort just as missing ones do.
  const size_t need = ExtentElements(tensor->sizes().vec(), tensor->strides().vec()) *
                      ::executorch::runtime::elementSize(type);
  ET_CHECK_MSG(have == need, "Data has %zu bytes, the tensor's layout needs %zu", have, need);
  return tensor;
}

TensorPtr empty_strided(std::vector<SizesType> sizes, std::vector<StridesType> strides,
                        ScalarType type, TensorShapeDynamism dynamism) {
  // Checked here as well as in Make, because elementSize is needed before Make runs.
  ET_CHECK_MSG(::executorch::runtime::isValid(type), "Invalid scalar type %d",
               static_cast<int>(type));
  if (strides.empty()) strides = ContiguousStrides(sizes);
  // The vector value-initializes its bytes, so the new tensor starts out as zeros.
  std::vector<uint8_t> bytes(ExtentElements(sizes, strides) *
                             ::executorch::runtime::elementSize(type));
  return make_tensor_ptr(std::move(sizes), std::move(bytes), {}, std::move(strides), type,
                         dynamism);
}

TensorPtr empty_like(const TensorPtr& other, ScalarType type, TensorShapeDynamism dynamism) {
  ET_CHECK_MSG(other != nullptr, "empty_like of a null tensor");
  // Undefined stands for "same type as the source". The strides are copied too, so the memory
  // layout carries over, but the data does not.
  if (type == ScalarType::Undefined) type = other->scalar_type();
  return empty_strided(other->sizes().vec(), other->strides().vec(), type, dynamism);
}

}  // namespace executorch::extension
