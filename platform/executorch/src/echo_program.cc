// The "echo" reference program: every declared method returns its inputs, each multiplied by
// the parameter "scale" (default 1). It has no model behind it and exists to exercise the
// runtime's machinery: loading, data files, input checks, output buffers and faults.
#include <cmath>
#include <cstring>

#include "etref/reference_program.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"

namespace etref {
namespace {

using executorch::aten::BFloat16;
using executorch::aten::Half;
using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

// Walks the input's element count only, so out must have the same element type and at least as
// many elements as in.
template <typename T>
void Scale(const Tensor& in, const Tensor& out, double scale) {
  const T* src = in.const_data_ptr<T>();
  T* dst = out.mutable_data_ptr<T>();
  for (ssize_t i = 0; i < in.numel(); ++i) {
    if constexpr (std::is_integral_v<T>) {
      // llround takes halves away from zero: 3 at scale 0.5 is 1.5 and becomes 2, and -3 becomes
      // -2. A plain cast would truncate to 1 and -1.
      dst[i] = static_cast<T>(std::llround(static_cast<double>(src[i]) * scale));
    } else {
      dst[i] = static_cast<T>(
          static_cast<float>(static_cast<double>(static_cast<float>(src[i])) * scale));
    }
  }
}

class EchoProgram final : public ReferenceProgram {
 public:
  explicit EchoProgram(double scale) : scale_(scale) {}

  // Adds one output per input, in input order. An error ends the loop at once, with the outputs of
  // earlier inputs already added.
  Error execute(const MethodSpec& method, std::span<const EValue> inputs,
                MethodOutputs& outputs) override {
    (void)method;
    for (const EValue& input : inputs) {
      if (input.isInt()) {
        outputs.add_value(EValue(static_cast<int64_t>(std::llround(input.toInt() * scale_))));
      } else if (input.isDouble()) {
        outputs.add_value(EValue(input.toDouble() * scale_));
      } else if (input.isBool()) {
        // A bool has no scaled form, so it passes through whatever the scale is.
        outputs.add_value(input);
      } else if (input.isTensor()) {
        const Tensor in = input.toTensor();
        // Asking for the input's own type and sizes is what lets Scale and the memcpy below use
        // the input's count for both buffers.
        Result<Tensor> out = outputs.add_tensor(
            in.scalar_type(), std::span<const int32_t>(in.sizes().data(), in.sizes().size()));
        // This has to come before *out, because reading the value of a failed Result aborts the
        // process.
        if (!out.ok()) return out.error();
        switch (in.scalar_type()) {
          case ScalarType::Float:
            Scale<float>(in, *out, scale_);
            break;
          case ScalarType::Double:
            Scale<double>(in, *out, scale_);
            break;
          case ScalarType::Half:
            Scale<Half>(in, *out, scale_);
            break;
          case ScalarType::BFloat16:
            Scale<BFloat16>(in, *out, scale_);
            break;
          case ScalarType::Long:
            Scale<int64_t>(in, *out, scale_);
            break;
          case ScalarType::Int:
            Scale<int32_t>(in, *out, scale_);
            break;
          case ScalarType::Short:
            Scale<int16_t>(in, *out, scale_);
            break;
          case ScalarType::Char:
            Scale<int8_t>(in, *out, scale_);
            break;
          case ScalarType::Byte:
            Scale<uint8_t>(in, *out, scale_);
            break;
          // Types without a case above, such as Bool and the complex and quantized ones, are
          // copied byte for byte and the scale is not applied.
          default:
            // An empty tensor may have a null data pointer, and memcpy must not be given null even
            // for a length of zero.
            if (in.nbytes() != 0)
              std::memcpy(out->mutable_data_ptr(), in.const_data_ptr(), in.nbytes());
        }
      } else {
        // A None input ends here, since it matches none of the kinds tested above.
        return Error::NotSupported;
      }
    }
    return Error::Ok;
  }

 private:
  double scale_;
};

Result<std::unique_ptr<ReferenceProgram>> MakeEchoProgram(const ProgramSpec& spec) {
  double scale = 1.0;
  for (const auto& [key, value] : spec.params.items()) {
    // Unknown keys are refused rather than skipped, so a misspelt "scale" gives an error instead
    // of a silent run at 1.
    if (key != "scale" || !value.is_number()) {
      ET_LOG(Error, "echo program: unknown or malformed param \"%s\"", key.c_str());
      return Error::InvalidProgram;
    }
    scale = value.get<double>();
  }
  // With a NaN or infinite scale, llround would have no representable result for integer inputs.
  if (!std::isfinite(scale)) return Error::InvalidProgram;
  return std::unique_ptr<ReferenceProgram>(std::make_unique<EchoProgram>(scale));
}

ETREF_REGISTER_PROGRAM("echo", MakeEchoProgram);

}  // namespace
}  // namespace etref
