// Reads arbitrary bytes as a speech-model configuration. A refusal must carry a message; a
// configuration that reads must keep every size within its bound, and building the model and
// the voice encoder from it over the tiny checkpoint must end in a result or an error, never in
// an abort, an exception or an allocation beyond the fuzzer's memory limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "loader.h"
#include "tts_model.h"

namespace {

const tensor::WeightView& TinyRoot() {
  static const tensor::WeightView root = [] {
    auto store = talvo::loader::load_weights(TALVO_TINY_MODEL);
    if (!store) std::abort();
    return tensor::WeightView(*store);
  }();
  return root;
}

bool Within(const talvo::MimiConfig& m) {
  using namespace talvo;
  if (m.ratios.size() > kMaxConfigRatios) return false;
  for (std::uint64_t r : m.ratios) {
    if (r > kMaxConfigRatio) return false;
  }
  return m.channels <= kMaxConfigAudioChannels && m.sample_rate <= kMaxConfigSampleRate &&
         m.dimension <= kMaxConfigWidth && m.quantizer_dimension <= kMaxConfigWidth &&
         m.quantizer_output_dimension <= kMaxConfigWidth && m.n_filters <= kMaxConfigWidth &&
         m.n_residual_layers <= kMaxConfigLayers && m.kernel_size <= kMaxConfigKernel &&
         m.last_kernel_size <= kMaxConfigKernel && m.residual_kernel_size <= kMaxConfigKernel &&
         m.dilation_base <= kMaxConfigDilationBase && m.compress <= kMaxConfigCompress &&
         m.transformer_d_model <= kMaxConfigWidth && m.transformer_num_heads <= kMaxConfigHeads &&
         m.transformer_num_layers <= kMaxConfigLayers &&
         m.transformer_context <= kMaxConfigContext &&
         m.transformer_dim_feedforward <= kMaxConfigWidth;
}

bool Within(const talvo::TTSConfig& c) {
  using namespace talvo;
  const FlowLMConfig& f = c.flow_lm;
  if (!(f.d_model <= kMaxConfigWidth && f.num_heads <= kMaxConfigHeads &&
        f.num_layers <= kMaxConfigLayers && f.dim_feedforward <= kMaxConfigWidth &&
        f.n_bins <= kMaxConfigTableRows && f.lut_dim <= kMaxConfigWidth &&
        f.flow_dim <= kMaxConfigWidth && f.flow_depth <= kMaxConfigLayers &&
        f.ldim <= kMaxConfigWidth && c.lsd_decode_steps <= kMaxConfigFlowSteps)) {
    return false;
  }
  for (const ConditionerConfig& k : c.conditioners) {
    if (k.lut.n_bins > kMaxConfigTableRows || k.lut.dim > kMaxConfigWidth ||
        k.continuous.dim > kMaxConfigWidth) {
      return false;
    }
  }
  return Within(c.mimi) && (!c.speaker_mimi || Within(c.speaker_mimi->mimi));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  auto config = talvo::ParseTTSConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    if (config.error().message.empty()) std::abort();
    return 0;
  }
  if (!Within(*config)) std::abort();
  (void)talvo::DeriveMimi(config->mimi);
  (void)talvo::TTSModel::load(TinyRoot(), nullptr, *config, {});
  if (talvo::MimiEnc::present(TinyRoot(), *config)) (void)talvo::MimiEnc::load(TinyRoot(), *config);
  return 0;
}
