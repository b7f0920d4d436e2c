/*
 * Runs a voice-activity program on 512-sample frames and carries what it needs from one frame to
 * the next. load() opens a program and reads its constants through readConstant(), and installs it
 * in the shared State once the checks have passed. scoreFrame() then places each frame behind the
 * last 64 samples of the one before, runs the program's forward method, checks the outputs and
 * stores the new recurrent values. Frames must therefore be scored in stream order, with reset()
 * between unrelated streams. Before a successful load, reset() and scoreFrame() return an error.
 */
#include "silero_vad_model.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"

namespace vocarin {

namespace {

using executorch::aten::ScalarType;
using executorch::extension::Module;
using executorch::runtime::Error;
using executorch::runtime::EValue;

constexpr size_t kStateValues = 256;
constexpr size_t kContext = 64;
constexpr size_t kWindow = 512;

// The value of constant method `name`: the default when it is missing, fails or returns
// nothing; nullopt when it returns something that is not an integer.
std::optional<int64_t> readConstant(Module& module, const std::string& name, int64_t fallback) {
  // The listing is consulted first, so a constant the program does not have is never executed. A
  // failed listing also gives the fallback.
  auto names = module.method_names();
  if (!names.ok() || names->count(name) == 0) return fallback;
  auto value = module.execute(name);
  if (!value.ok() || value->empty()) return fallback;
  // A double such as 16000.5 ends here as nullopt, which load() refuses, whereas a failed call
  // above is treated as absent.
  if (!(*value)[0].isInt()) return std::nullopt;
  return (*value)[0].toInt();
}

}  // namespace

// The two tensors point into this object's own arrays, so a State must stay at one address.
// Holding it by unique_ptr in the model ensures that.
struct SileroExecuTorchVadModel::State {
  std::unique_ptr<Module> program;
  SileroVadModelConfig config;
  std::array<float, kStateValues> recurrent{};
  std::array<float, kContext + kWindow> padded{};  // context, then the frame
  // Laid over the two buffers once, so scoring a frame allocates no tensors.
  executorch::extension::TensorPtr padded_tensor =
      executorch::extension::from_blob(padded.data(), {1, 576}, ScalarType::Float);
  // The shapes must match the array sizes: 64 + 512 = 576 samples and 2 * 1 * 128 = 256 recurrent
  // values.
  executorch::extension::TensorPtr recurrent_tensor =
      executorch::extension::from_blob(recurrent.data(), {2, 1, 128}, ScalarType::Float);
};

SileroExecuTorchVadModel::SileroExecuTorchVadModel() : state_(std::make_unique<State>()) {}
SileroExecuTorchVadModel::~SileroExecuTorchVadModel() = default;

// Works on a local Module until the last check has passed, which is how an early return leaves the
// loaded program and its stream state untouched.
Result SileroExecuTorchVadModel::load(const std::string& model_path) {
  if (model_path.empty()) return Result(1, "VAD model_path must not be empty");
  auto program = std::make_unique<Module>(model_path, Module::LoadMode::Mmap);
  const Error loaded = program->load(executorch::runtime::Program::Verification::Minimal);
  if (loaded != Error::Ok) {
    return Result(1, std::string("ExecuTorch VAD model load failed: ") +
                         executorch::runtime::to_string(loaded));
  }
  const SileroVadModelConfig defaults;
  const std::optional<int64_t> rate = readConstant(*program, "sample_rate", defaults.sample_rate);
  const std::optional<int64_t> window = readConstant(*program, "window_size", defaults.window_size);
  const std::optional<int64_t> context =
      readConstant(*program, "context_size", defaults.context_size);
  if (!rate || !window || !context) {
    return Result(1, "ExecuTorchStreamingVadEngine requires integer Silero VAD model constants");
  }
  if (*rate != 16000) {
    return Result(1, "ExecuTorchStreamingVadEngine only supports 16kHz Silero VAD models");
  }
  if (*window != 512 || *context != 64) {
    return Result(1,
                  "ExecuTorchStreamingVadEngine only supports Silero VAD models with "
                  "(window_size=512, context_size=64)");
  }
  state_->program = std::move(program);
  // The checks above admit just the default numbers, so the defaults describe the program exactly.
  state_->config = defaults;
  state_->recurrent.fill(0.0f);
  state_->padded.fill(0.0f);
  return Result(0, "");
}

bool SileroExecuTorchVadModel::isLoaded() const { return state_->program != nullptr; }

Result SileroExecuTorchVadModel::reset() {
  if (!state_->program) return Result(1, "VAD engine not loaded");
  state_->recurrent.fill(0.0f);
  // Clearing the 64 context samples is enough, because the next scoreFrame() overwrites the 512
  // behind them.
  std::fill(state_->padded.begin(), state_->padded.begin() + kContext, 0.0f);
  return Result(0, "");
}

SileroVadModelConfig SileroExecuTorchVadModel::modelConfig() const { return state_->config; }

std::pair<Result, float> SileroExecuTorchVadModel::scoreFrame(const float* samples, size_t count) {
  auto fail = [](const std::string& message) { return std::pair{Result(1, message), 0.0f}; };
  if (!state_->program) return fail("VAD engine not loaded");
  if (samples == nullptr) return fail("Silero VAD frame_samples_padded is null");
  if (count != kWindow) return fail("Silero VAD frame has unexpected size");

  // The tensor sees this copy directly because it views the same memory. If the call fails later,
  // the context and recurrent values have not been updated here, and the next frame overwrites
  // this one.
  std::copy(samples, samples + kWindow, state_->padded.begin() + kContext);
  auto outputs =
      state_->program->forward({EValue(state_->padded_tensor), EValue(state_->recurrent_tensor)});
  if (!outputs.ok()) {
    return fail(std::string("ExecuTorch VAD forward failed: ") +
                executorch::runtime::to_string(outputs.error()));
  }
  // A program is an outside file: read only float32 tensors, and only as far as they reach.
  const std::vector<EValue>& out = *outputs;
  // The order matters: the count is tested before indexing, and isTensor() before toTensor().
  if (out.size() < 2 || !out[0].isTensor() || !out[1].isTensor() || out[0].toTensor().numel() < 1 ||
      out[0].toTensor().scalar_type() != ScalarType::Float ||
      out[1].toTensor().scalar_type() != ScalarType::Float) {
    return fail("ExecuTorch VAD forward returned unexpected outputs");
  }
  // A larger state tensor is accepted, and its first 256 values are used.
  if (static_cast<size_t>(out[1].toTensor().numel()) < kStateValues) {
    return fail("ExecuTorch VAD state buffer has unexpected size");
  }
  const float probability = out[0].toTensor().const_data_ptr<float>()[0];
  const float* next = out[1].toTensor().const_data_ptr<float>();
  std::copy(next, next + kStateValues, state_->recurrent.begin());
  // Moves elements 512 to 575, the tail of this frame, to 0 to 63 as context for the next. The
  // ranges do not overlap.
  std::copy(state_->padded.end() - kContext, state_->padded.end(), state_->padded.begin());
  return {Result(0, ""), probability};
}

}  // namespace vocarin
