// The windowed Parakeet step: front end and encoder over one window, the committed decode
// with carried state, its text, and the speculative decode of the lookahead.
#include <climits>
#include <string>

#include "executorch/extension/tensor/tensor.h"
#include "executorch_engine.h"
#include "parakeet_tdt_decoder.h"

namespace vocarin {

namespace {

using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::runtime::EValue;

// The step tests and the fuzzer compare this prefix literally, so a change here has to be made
// there too.
constexpr const char* kStepFailed = "Parakeet transcribe step failed: ";

// Appends the text of `tokens` decoded one after the other from `*previous`, which ends as the
// last token visited. Stops at a cancel; a token that fails to decode adds nothing.
void decodeText(const std::vector<ParakeetToken>& tokens, const tokenizers::Tokenizer& tokenizer,
                const CancelCheck& cancel, uint64_t* previous, std::string* text) {
  // Two bytes per token is only a starting size; the string still grows when the pieces are
  // longer.
  text->reserve(text->size() + tokens.size() * 2);
  for (const ParakeetToken& token : tokens) {
    if (cancel.requested()) break;
    // The previous id is part of the decode, so a token without text still has to become the
    // context of the one after it.
    auto piece = tokenizer.decode(*previous, token.token_id, false);
    if (piece.ok()) *text += *piece;
    *previous = token.token_id;
  }
}

}  // namespace

ParakeetStepResult ExecuTorchEngine::parakeetTranscribeStepImpl(const ParakeetStepInput& input) {
  // The ticket is made inside the call and lives until the inner call returns, so a cancel made
  // before this step started does not stop it.
  TranscriptionTicket ticket(offline_cancels_);
  ticket.hold();
  return parakeetTranscribeStepImpl(input, ticket.check());
}

ParakeetStepResult ExecuTorchEngine::parakeetTranscribeStepImpl(const ParakeetStepInput& input,
                                                                CancelCheck cancel) {
  ParakeetStepResult result;
  // Moves `result` out, so it may only be used in a return statement. State, tokens and text are
  // stored at the very end, so a failure hands back none of them, though encoded_len may already
  // be set.
  auto fail = [&](const std::string& reason) {
    result.result = Result(1, kStepFailed + reason);
    return std::move(result);
  };
  if (!loaded_model_->has_value()) return fail("model not loaded");
  ParakeetLoadedModel* model = parakeet();
  if (model == nullptr) return fail("loaded model is not Parakeet");
  const ParakeetModelMetadata& meta = *model->metadata;
  if (input.data == nullptr || input.sample_count == 0) return fail("empty audio window");
  if (static_cast<int64_t>(input.sample_rate_hz) != meta.sample_rate) {
    return fail("expected sample_rate_hz=" + std::to_string(meta.sample_rate) + ", got " +
                std::to_string(input.sample_rate_hz));
  }
  if (input.left_context_frames < 0) return fail("left_context_frames < 0");
  if (input.lookahead_frames < 0) return fail("lookahead_frames < 0");
  if (input.max_symbols_per_step < 1) return fail("max_symbols_per_step must be > 0");

  executorch::extension::Module& module = *model->module;
  // Tensor sizes are 32-bit; a longer window cannot be described to the program.
  if (input.sample_count > static_cast<size_t>(INT32_MAX)) {
    return fail("preprocessor execution failed");
  }
  // from_blob wraps memory without copying it, so the count needs a named 64-bit variable that
  // outlives the execute call reading it.
  int64_t sample_count = static_cast<int64_t>(input.sample_count);
  auto audio =
      from_blob(const_cast<float*>(input.data),
                {static_cast<executorch::aten::SizesType>(input.sample_count)}, ScalarType::Float);
  auto audio_len = from_blob(&sample_count, {1}, ScalarType::Long);
  auto features = module.execute("preprocessor", {EValue(audio), EValue(audio_len)});
  int64_t feature_len = 0;
  if (!features.ok() || features->empty() || !(*features)[0].isTensor() ||
      !readFirstLong(*features, 1, &feature_len)) {
    return fail("preprocessor execution failed");
  }

  auto feature_len_tensor = from_blob(&feature_len, {1}, ScalarType::Long);
  auto encoded = module.execute("encoder", {(*features)[0], EValue(feature_len_tensor)});
  int64_t encoded_len = 0;
  if (!encoded.ok() || encoded->empty() || !(*encoded)[0].isTensor() ||
      !readFirstLong(*encoded, 1, &encoded_len)) {
    return fail("encoder execution failed");
  }
  // Refers into `encoded`, which therefore has to stay alive through both decode passes.
  const Tensor& f_proj = (*encoded)[0].toTensor();
  result.encoded_len = encoded_len;
  result.encoder_frame_seconds =
      meta.window_stride * static_cast<double>(meta.encoder_subsampling_factor);

  // Tested before the subtraction so that `available` cannot be negative. Context equal to
  // encoded_len passes and leaves zero frames to commit.
  if (encoded_len < input.left_context_frames) {
    return fail("left_context_frames exceeds encoded_len");
  }
  const int64_t available = encoded_len - input.left_context_frames;
  // With 120 encoded frames, 50 of context and decode_frames 25, 70 are available and 25 are
  // committed; decode_frames -1 would commit all 70.
  const int64_t committed = input.decode_frames < 0 ? available : input.decode_frames;
  if (committed > available) return fail("decode_frames exceeds available frames");

  const ParakeetStreamState* state_in = input.state_in ? &*input.state_in : nullptr;
  TdtGreedyDecodeResult decoded = greedyDecodeExecutorchTdt(
      module, f_proj, encoded_len, meta.blank_id, meta.num_rnn_layers, meta.pred_hidden,
      input.max_symbols_per_step, input.left_context_frames, committed, state_in, cancel);
  if (decoded.status.code != 0) return fail(decoded.status.message);

  const tokenizers::Tokenizer& tokenizer = *model->tokenizer;
  // Without carried state the first token is decoded as following the beginning-of-sequence token.
  uint64_t previous = state_in ? state_in->last_token_id : tokenizer.bos_tok();
  std::string text;
  decodeText(decoded.tokens, tokenizer, cancel, &previous, &text);
  ParakeetStreamState state = std::move(decoded.state);
  // Must be set before the lookahead, whose text continues from this id. When no token was
  // committed it remains the carried id.
  state.last_token_id = previous;

  if (input.lookahead_frames >= 1 && available - committed >= 1) {
    // In the same example 70 - 25 = 45 frames are left, so a lookahead of 100 is cut to 45.
    const int64_t speculative = std::min(available - committed, input.lookahead_frames);
    // Starts from the committed state and its own end state is dropped, so the lookahead frames
    // can be committed afresh by the next step.
    TdtGreedyDecodeResult ahead = greedyDecodeExecutorchTdt(
        module, f_proj, encoded_len, meta.blank_id, meta.num_rnn_layers, meta.pred_hidden,
        input.max_symbols_per_step, input.left_context_frames + committed, speculative, &state,
        cancel);
    // A failed lookahead does not fail the step: the committed part stands and speculative_text
    // stays empty.
    if (ahead.status.code == 0) {
      uint64_t ahead_previous = state.last_token_id;
      decodeText(ahead.tokens, tokenizer, cancel, &ahead_previous, &result.speculative_text);
    }
  }

  result.state_out = std::move(state);
  result.tokens = std::move(decoded.tokens);
  result.text = std::move(text);
  result.frames_decoded = committed;
  result.result = Result(0, "");
  return result;
}

}  // namespace vocarin
