/*
 * Answers questions about a method's inputs from its shared MethodSpec, without running anything.
 * Tensor queries build on the tag query, so both share one range check.
 */
#include "executorch/runtime/executor/method_meta.h"

#include "etref/program_spec.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"

namespace executorch::runtime {

MethodMeta::MethodMeta(std::shared_ptr<const etref::MethodSpec> spec) : spec_(std::move(spec)) {}

const char* MethodMeta::name() const { return spec_->name.c_str(); }

size_t MethodMeta::num_inputs() const { return spec_->inputs.size(); }

Result<Tag> MethodMeta::input_tag(size_t index) const {
  if (index >= spec_->inputs.size()) {
    ET_LOG(Error, "index %zu out of range. num_inputs: %zu", index, spec_->inputs.size());
    return Error::InvalidArgument;
  }
  return spec_->inputs[index].tag;
}

Result<TensorInfo> MethodMeta::input_tensor_meta(size_t index) const {
  Result<Tag> tag = input_tag(index);
  // Passes on the range error, so the indexing further down only sees a valid index.
  if (!tag.ok()) return tag.error();
  if (*tag != Tag::Tensor) {
    ET_LOG(Error, "Tag: %s input: %zu is not Tensor", tag_to_string(*tag), index);
    return Error::InvalidArgument;
  }
  const etref::InputSpec& input = spec_->inputs[index];
  // Starts from the size of one element: Float with sizes {2, 3} gives 4 * 2 * 3 = 24 bytes, and a
  // rank of zero leaves 4.
  size_t nbytes = elementSize(input.dtype);
  for (int32_t size : input.sizes) nbytes *= static_cast<size_t>(size);
  // The spans point into vectors owned by the spec, which is passed along with them.
  return TensorInfo(spec_, Span<const int32_t>(input.sizes.data(), input.sizes.size()),
                    Span<const uint8_t>(input.dim_order.data(), input.dim_order.size()),
                    input.dtype, nbytes);
}

}  // namespace executorch::runtime
