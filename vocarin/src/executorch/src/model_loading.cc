// Loading a model directory into the engine, and the warm-up that ends a Parakeet load.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "executorch/extension/llm/runner/llm_runner_helper.h"
#include "executorch/runtime/platform/log.h"
#include "executorch_engine.h"
#include "wav_format.h"

namespace vocarin {

namespace {

using executorch::extension::Module;
using executorch::runtime::EValue;

constexpr const char* kLoadFailed = "ExecuTorch model load failed: ";
constexpr const char* kMetadataFailed =
    "Failed to query model metadata. Make sure the model was exported with constant_methods.";

// The first output of a constant method, checked for its kind before it is read (reading a
// value of another kind aborts).
const EValue& firstOutput(const std::vector<EValue>& outputs, const char* name) {
  if (outputs.empty()) {
    throw std::runtime_error(std::string("constant method ") + name + " returned no value");
  }
  return outputs.front();
}

int64_t readInt(const std::vector<EValue>& outputs, const char* name) {
  const EValue& value = firstOutput(outputs, name);
  if (!value.isInt()) {
    throw std::runtime_error(std::string("constant method ") + name + " did not return an integer");
  }
  return value.toInt();
}

double readDouble(const std::vector<EValue>& outputs, const char* name) {
  const EValue& value = firstOutput(outputs, name);
  if (!value.isDouble()) {
    throw std::runtime_error(std::string("constant method ") + name + " did not return a double");
  }
  return value.toDouble();
}

ParakeetModelMetadata createParakeetModelMetadata(Module& module) {
  static constexpr const char* kNames[] = {"num_rnn_layers",
                                           "pred_hidden",
                                           "vocab_size",
                                           "blank_id",
                                           "sample_rate",
                                           "window_stride",
                                           "encoder_subsampling_factor"};
  std::vector<std::vector<EValue>> outputs;
  for (const char* name : kNames) {
    auto out = module.execute(name);
    if (!out.ok()) {
      ET_LOG(Error, "%s", kMetadataFailed);
      throw std::runtime_error(kMetadataFailed);
    }
    outputs.push_back(*out);
  }
  ParakeetModelMetadata meta;
  meta.num_rnn_layers = readInt(outputs[0], kNames[0]);
  meta.pred_hidden = readInt(outputs[1], kNames[1]);
  meta.vocab_size = readInt(outputs[2], kNames[2]);
  meta.blank_id = readInt(outputs[3], kNames[3]);
  meta.sample_rate = readInt(outputs[4], kNames[4]);
  meta.window_stride = readDouble(outputs[5], kNames[5]);
  meta.encoder_subsampling_factor = readInt(outputs[6], kNames[6]);
  return meta;
}

constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();
// Longest encoder frame accepted, in seconds (window_stride x encoder_subsampling_factor). An
// hour keeps frame x seconds x 1000 within int64 for every frame a tensor can hold, so the
// millisecond conversion stays defined; real models use tens of milliseconds.
constexpr double kMaxEncoderFrameSeconds = 3600.0;

std::string formatDouble(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

[[noreturn]] void refuse(const char* name, const std::string& value, const std::string& why) {
  throw std::runtime_error(std::string("constant method ") + name + " returned " + value + ", " +
                           why);
}

void checkRange(const char* name, int64_t value, int64_t lo, int64_t hi, const std::string& why) {
  if (value < lo || value > hi) refuse(name, std::to_string(value), why);
}

// The planned sizes of a decoder_step state input (h or c), [layers, 1, hidden]; empty when the
// program does not declare the method, which the warm-up then reports.
std::vector<int32_t> declaredStateSizes(Module& module, size_t index) {
  auto meta = module.method_meta("decoder_step");
  if (!meta.ok() || index >= meta->num_inputs()) return {};
  auto info = meta->input_tensor_meta(index);
  if (!info.ok()) return {};
  return std::vector<int32_t>(info->sizes().begin(), info->sizes().end());
}

// Refuses metadata that the runtime cannot use safely: every value is positive where it must
// be, finite, small enough for the tensor API's 32-bit sizes, the sample rate that of the
// audio (16 kHz), and within the recurrent state shape that decoder_step declares. Values come from
// an outside file; an absurd one would otherwise exhaust memory or time, or make a conversion
// undefined.
void validateParakeetModelMetadata(const ParakeetModelMetadata& m, Module& module) {
  checkRange("vocab_size", m.vocab_size, 1, kMaxInt32, "expected 1 to 2147483647");
  checkRange("blank_id", m.blank_id, 0, m.vocab_size,
             "expected 0 to vocab_size (" + std::to_string(m.vocab_size) + ")");
  // Every audio path hands the model 16 kHz samples; a program built for another rate would
  // read them at its own rate and stretch every time it reports.
  checkRange("sample_rate", m.sample_rate, kRequiredSampleRate, kRequiredSampleRate,
             "expected " + std::to_string(kRequiredSampleRate) + " (audio is 16 kHz)");
  checkRange("encoder_subsampling_factor", m.encoder_subsampling_factor, 1, kMaxInt32,
             "expected 1 to 2147483647");
  if (!std::isfinite(m.window_stride) || m.window_stride <= 0.0) {
    refuse("window_stride", formatDouble(m.window_stride), "expected a positive finite value");
  }
  const double frame_seconds = m.window_stride * static_cast<double>(m.encoder_subsampling_factor);
  if (!(frame_seconds <= kMaxEncoderFrameSeconds)) {
    refuse("window_stride", formatDouble(m.window_stride),
           "an encoder frame of " + formatDouble(frame_seconds) +
               " s (with encoder_subsampling_factor " +
               std::to_string(m.encoder_subsampling_factor) + ") is longer than an hour");
  }
  checkRange("num_rnn_layers", m.num_rnn_layers, 1, kMaxInt32, "expected 1 to 2147483647");
  checkRange("pred_hidden", m.pred_hidden, 1, kMaxInt32, "expected 1 to 2147483647");
  for (size_t index : {size_t{1}, size_t{2}}) {
    const std::vector<int32_t> sizes = declaredStateSizes(module, index);
    if (sizes.empty()) continue;
    const std::string input = "decoder_step input " + std::to_string(index);
    if (sizes.size() != 3 || sizes[1] < 1) {
      refuse("num_rnn_layers", std::to_string(m.num_rnn_layers),
             "but " + input + " is not declared as [num_rnn_layers, 1, pred_hidden]");
    }
    checkRange("num_rnn_layers", m.num_rnn_layers, 1, sizes[0],
               "more than the " + std::to_string(sizes[0]) + " layers " + input + " declares");
    checkRange("pred_hidden", m.pred_hidden, 1, sizes[2],
               "more than the " + std::to_string(sizes[2]) + " units " + input + " declares");
  }
}

}  // namespace

void ExecuTorchEngine::loadParakeetTdtModel(const ParakeetTdtManifest& manifest) {
  const std::string tokenizer_path = manifest.tokenizer.string();
  std::unique_ptr<tokenizers::Tokenizer> tokenizer =
      executorch::extension::llm::load_tokenizer(tokenizer_path, nullptr, std::nullopt, 0, 1);
  if (!tokenizer) throw std::runtime_error("could not load tokenizer from: " + tokenizer_path);

  const std::string model_pte = manifest.model_pte.string();
  std::unique_ptr<Module> module =
      manifest.data_path ? std::make_unique<Module>(model_pte, manifest.data_path->string(),
                                                    Module::LoadMode::Mmap)
                         : std::make_unique<Module>(model_pte, Module::LoadMode::Mmap);
  const executorch::runtime::Error error =
      module->load(executorch::runtime::Program::Verification::Minimal);
  if (error != executorch::runtime::Error::Ok) {
    throw std::runtime_error("could not load model: " + model_pte +
                             " (error=" + executorch::runtime::to_string(error) + ")");
  }
  ET_LOG(Info, "Loaded model from: %s", model_pte.c_str());

  auto metadata = std::make_unique<ParakeetModelMetadata>(createParakeetModelMetadata(*module));
  const ParakeetModelMetadata& m = *metadata;
  ET_LOG(Info,
         "Model metadata: vocab_size=%lld, blank_id=%lld, num_rnn_layers=%lld, pred_hidden=%lld, "
         "sample_rate=%lld, window_stride=%.6f, encoder_subsampling_factor=%lld",
         static_cast<long long>(m.vocab_size), static_cast<long long>(m.blank_id),
         static_cast<long long>(m.num_rnn_layers), static_cast<long long>(m.pred_hidden),
         static_cast<long long>(m.sample_rate), m.window_stride,
         static_cast<long long>(m.encoder_subsampling_factor));
  validateParakeetModelMetadata(m, *module);
  loaded_model_->emplace(
      ParakeetLoadedModel{std::move(module), std::move(tokenizer), std::move(metadata)});
}

Result ExecuTorchEngine::load(const LoadParams& params) {
  std::lock_guard<std::mutex> lock(engine_mutex_);
  loaded_model_->reset();
  try {
    const ResolvedExecuTorchBundle bundle = resolveExecuTorchBundleFromDirectory(params.model_path);
    if (bundle.model_type == ExecuTorchModelType::ParakeetTdt) {
      loadParakeetTdtModel(std::get<ParakeetTdtManifest>(bundle.manifest));
    } else if (bundle.model_type == ExecuTorchModelType::VoxtralRealtime) {
      // The runner warms itself up.
      loaded_model_->emplace(loadVoxtralRealtimeModel(bundle));
      ET_LOG(Info, "Loaded Voxtral Realtime runner from bundle");
    } else {
      return Result(
          1, std::string(kLoadFailed) + "direct load path for this model_type is not implemented");
    }
  } catch (const std::exception& e) {
    loaded_model_->reset();
    return Result(1, kLoadFailed + std::string(e.what()));
  }
  if (parakeet() != nullptr) {
    // The warm-up is the first run of an outside program: whatever it throws (memory
    // exhaustion included) fails the load, never the process.
    Result warmup(1, "");
    try {
      warmup = runWarmupTranscription();
    } catch (const std::exception& e) {
      warmup = Result(1, std::string("Warmup transcription failed: ") + e.what());
    }
    if (warmup.code != 0) {
      loaded_model_->reset();
      return Result(warmup.code, kLoadFailed + warmup.message);
    }
  }
  ET_LOG(Info, "Model load complete");
  return Result(0, "");
}

Result ExecuTorchEngine::runWarmupTranscription() {
  ET_LOG(Info, "Running warmup transcription");
  if (parakeet() == nullptr) return Result(1, "Warmup transcription failed: model not loaded");
  const std::vector<float> silence(16000, 0.0f);
  const InternalAudioData audio = NonOwningPCMAudioData{silence.data(), silence.size(), 16000};
  Result result = transcribeImpl(
      audio, InternalTranscribeParams{}, [](InternalTranscribedSegment) {}, nullptr);
  if (result.code != 0) {
    return Result(result.code, "Warmup transcription failed: " + result.message);
  }
  ET_LOG(Info, "Warmup transcription complete");
  return Result(0, "");
}

}  // namespace vocarin
