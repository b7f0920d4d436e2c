#include "tts_model.h"

#include "try.h"

namespace talvo {

MimiConfig MimiEnc::encoder_config(const TTSConfig& config) {
  MimiConfig c = config.speaker_mimi ? config.speaker_mimi->mimi : config.mimi;
  c.gelu = config.resolve_gelu(c.gelu);
  return c;
}

std::string MimiEnc::encoder_prefix(const TTSConfig& config) {
  return config.speaker_mimi ? config.speaker_mimi->prefix : "mimi";
}

bool MimiEnc::present(const tensor::WeightView& root, const TTSConfig& config) {
  return root.contains(encoder_prefix(config) + ".encoder.model.0.conv.weight");
}

tensor::Result<MimiEnc> MimiEnc::load(const tensor::WeightView& root, const TTSConfig& config) {
  const MimiConfig c = encoder_config(config);
  const std::string prefix = encoder_prefix(config);
  MimiEnc e;
  TALVO_TRY(e.encoder, MimiEncoder::load(root.push(prefix), c));
  constexpr std::string_view kProj = "flow_lm.speaker_proj_weight";
  if (!root.contains(kProj)) {
    return base::Unexpected(tensor::Error::Msg(
        "checkpoint has a speaker encoder under `" + prefix + "` but no speaker projection (`" +
        std::string(kProj) +
        "`), which voice cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` "
        "dropped it: regenerate the GGUF from the safetensors checkpoint."));
  }
  e.proj.in = c.dimension;
  e.proj.out = config.flow_lm.d_model;
  TALVO_TRY(e.proj.weight, root.get({e.proj.out, e.proj.in}, kProj));
  return e;
}

base::Expected<tensor::Tensor, error::Error> MimiEnc::encode_audio(
    const tensor::Tensor& pcm) const {
  auto run = [&]() -> tensor::Result<tensor::Tensor> {
    TALVO_TRY(auto x, pcm.to_dtype(tensor::DType::kF32));
    TALVO_TRY(auto latents, encoder.encode_to_latent(x));
    TALVO_TRY(auto t, latents.transpose(1, 2));
    TALVO_TRY(t, t.contiguous());
    return proj.forward(t);
  };
  auto r = run();
  if (!r) return base::Unexpected(error::Error::from(std::move(r).error()));
  return std::move(*r);
}

}  // namespace talvo
