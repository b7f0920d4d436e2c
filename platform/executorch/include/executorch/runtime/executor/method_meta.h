#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "executorch/runtime/core/exec_aten/exec_aten.h"
#include "executorch/runtime/core/result.h"
#include "executorch/runtime/core/span.h"
#include "executorch/runtime/core/tag.h"

namespace etref {
struct MethodSpec;
}  // namespace etref

namespace executorch::runtime {

// What a method declares about one tensor: its element type and planned (largest) sizes.
// Valid while the MethodMeta it came from, or a copy of it, is alive.
class TensorInfo final {
 public:
  Span<const int32_t> sizes() const { return sizes_; }
  Span<const uint8_t> dim_order() const { return dim_order_; }
  ::executorch::aten::ScalarType scalar_type() const { return type_; }
  bool is_memory_planned() const { return true; }
  size_t nbytes() const { return nbytes_; }
  std::string_view name() const { return {}; }

 private:
  friend class MethodMeta;
  TensorInfo(std::shared_ptr<const etref::MethodSpec> owner, Span<const int32_t> sizes,
             Span<const uint8_t> dim_order, ::executorch::aten::ScalarType type, size_t nbytes)
      : owner_(std::move(owner)),
        sizes_(sizes),
        dim_order_(dim_order),
        type_(type),
        nbytes_(nbytes) {}

  std::shared_ptr<const etref::MethodSpec> owner_;
  Span<const int32_t> sizes_;
  Span<const uint8_t> dim_order_;
  ::executorch::aten::ScalarType type_;
  size_t nbytes_;
};

// The declared signature of one method of a loaded program.
class MethodMeta final {
 public:
  // Made by Module::method_meta.
  explicit MethodMeta(std::shared_ptr<const etref::MethodSpec> spec);

  const char* name() const;
  size_t num_inputs() const;
  // InvalidArgument when `index` is not below num_inputs().
  Result<Tag> input_tag(size_t index) const;
  // InvalidArgument when `index` is out of range or the input is not a tensor.
  Result<TensorInfo> input_tensor_meta(size_t index) const;

 private:
  std::shared_ptr<const etref::MethodSpec> spec_;
};

}  // namespace executorch::runtime
