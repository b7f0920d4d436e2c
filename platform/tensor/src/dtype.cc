/*
 * Maps a dtype to its short name; anything but kF32 gives bf16.
 */
#include "tensor/dtype.h"

namespace tensor {

std::string_view DTypeName(DType dtype) { return dtype == DType::kF32 ? "f32" : "bf16"; }

}  // namespace tensor
