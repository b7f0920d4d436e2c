// The "silero_vad" reference program (see etref/silero_vad_program.h).
#include "etref/silero_vad_program.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "etref/reference_program.h"
#include "executorch/runtime/platform/log.h"

namespace etref::silero {
namespace {

using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::Result;

// A frame is the context, carried over from the previous frame, followed by the new window.
constexpr int kFrameSamples = kContextSamples + kWindowSamples;

class SileroVadProgram final : public ReferenceProgram {
 public:
  explicit SileroVadProgram(double scale) : scale_(scale) {}

  Error execute(const MethodSpec& method, std::span<const EValue> inputs,
                MethodOutputs& outputs) override {
    if (method.name != "forward" || inputs.size() != 2 || !inputs[0].isTensor() ||
        !inputs[1].isTensor()) {
      return Error::NotSupported;
    }
    const Tensor frame = inputs[0].toTensor();
    const Tensor state = inputs[1].toTensor();
    // The element counts are checked before the raw pointers are read; the shapes themselves are
    // not compared.
    if (frame.scalar_type() != ScalarType::Float || state.scalar_type() != ScalarType::Float ||
        frame.numel() != kFrameSamples || state.numel() != kStateValues) {
      return Error::InvalidArgument;
    }
    const float* x = frame.const_data_ptr<float>();
    const float* h = state.const_data_ptr<float>();

    // An all-zero state starts a new stream, at any time. A state produced below is not mistaken
    // for one, as its elements begin above zero and stay there.
    const bool fresh = std::all_of(h, h + kStateValues, [](float v) { return v == 0.0f; });
    if (fresh) {
      if (!std::all_of(x, x + kContextSamples, [](float v) { return v == 0.0f; })) {
        ET_LOG(Error, "silero_vad: a new stream's context is not zero");
        return Error::InvalidArgument;
      }
    } else if (!has_previous_ || !std::equal(h, h + kStateValues, last_state_.begin()) ||
               !std::equal(x, x + kContextSamples, last_tail_.begin())) {
      ET_LOG(Error, "silero_vad: state or context not carried from the previous call");
      return Error::InvalidArgument;
    }

    double sum = 0.0;
    // The sum skips the context, so those samples are not counted a second time, and uses double
    // to limit rounding.
    for (int i = kContextSamples; i < kFrameSamples; ++i) sum += double(x[i]) * double(x[i]);
    const float rms = static_cast<float>(std::sqrt(sum / kWindowSamples));

    const int32_t prob_sizes[] = {1, 1};
    Result<Tensor> prob = outputs.add_tensor(ScalarType::Float, prob_sizes);
    if (!prob.ok()) return prob.error();
    // A window of constant 0.5 has an rms of 0.5: scale 1 gives 0.5, and scale 4 would give 2 and
    // is capped at 1.
    prob->mutable_data_ptr<float>()[0] =
        std::min(1.0f, static_cast<float>(static_cast<double>(rms) * scale_));

    // These sizes hold 256 floats, and the loop below writes kStateValues of them, so the two must
    // agree.
    const int32_t state_sizes[] = {2, 1, 128};
    Result<Tensor> next = outputs.add_tensor(ScalarType::Float, state_sizes);
    if (!next.ok()) return next.error();
    float* out = next->mutable_data_ptr<float>();
    for (int i = 0; i < kStateValues; ++i) {
      // Half the old state, plus the loudness, plus a small term that differs by index. From a
      // zero state and a silent window, element 0 is 1/1024 and element 1 is 2/1024.
      out[i] = 0.5f * h[i] + rms + static_cast<float>(i + 1) / 1024.0f;
      // The record of the stream changes only after both outputs exist, so a refused or failed
      // call can be repeated with the right inputs.
      last_state_[static_cast<size_t>(i)] = out[i];
    }
    // The end of this frame must come back as the context of the next one, and is compared
    // exactly.
    std::copy(x + kFrameSamples - kContextSamples, x + kFrameSamples, last_tail_.begin());
    has_previous_ = true;
    return Error::Ok;
  }

 private:
  double scale_;
  bool has_previous_ = false;
  std::array<float, kStateValues> last_state_{};
  std::array<float, kContextSamples> last_tail_{};
};

// Builds the program from its spec. An unknown or non-numeric param is refused rather than
// ignored, and scale stays 1 when it is not given.
Result<std::unique_ptr<ReferenceProgram>> MakeSileroVadProgram(const ProgramSpec& spec) {
  double scale = 1.0;
  for (const auto& [key, value] : spec.params.items()) {
    if (key != "scale" || !value.is_number()) {
      ET_LOG(Error, "silero_vad program: unknown or malformed param \"%s\"", key.c_str());
      return Error::InvalidProgram;
    }
    scale = value.get<double>();
  }
  // The program answers just "forward", so a spec without that method is refused here instead of
  // at the first call.
  if (!std::isfinite(scale) || spec.methods.find("forward") == spec.methods.end()) {
    return Error::InvalidProgram;
  }
  return std::unique_ptr<ReferenceProgram>(std::make_unique<SileroVadProgram>(scale));
}

ETREF_REGISTER_PROGRAM("silero_vad", MakeSileroVadProgram);

}  // namespace
}  // namespace etref::silero
