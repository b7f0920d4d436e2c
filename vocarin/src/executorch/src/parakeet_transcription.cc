// Offline transcription of a whole recording with the loaded Parakeet model: one windowed
// step over all of it, then words and segments with times in milliseconds.
#include "parakeet_transcription.h"

#include <exception>
#include <vector>

#include "audio_input.h"
#include "executorch_engine.h"
#include "tokenizer_utils.h"

namespace vocarin {

// Takes a place in offline_cancels_ and passes its check to the overload below. The ticket is a
// local of this call, so it lives until that overload has returned and the check stays usable
// through the last segment.
Result ExecuTorchEngine::transcribeImpl(const InternalAudioData& audio,
                                        const InternalTranscribeParams& params,
                                        InternalSegmentCallback on_segment,
                                        TranscriptionProgressCallback on_progress) {
  TranscriptionTicket ticket(offline_cancels_);
  ticket.hold();
  return transcribeImpl(audio, params, std::move(on_segment), std::move(on_progress),
                        ticket.check());
}

Result ExecuTorchEngine::transcribeImpl(const InternalAudioData& audio,
                                        const InternalTranscribeParams& params,
                                        InternalSegmentCallback on_segment,
                                        TranscriptionProgressCallback on_progress,
                                        CancelCheck cancel) {
  // The refusals run before the first progress report, so a refused call reports no progress at
  // all. Their order decides which message wins: a null callback together with VAD gives the
  // callback message.
  if (!on_segment) return Result(1, "Transcribe failed: transcription callback is null");
  if (params.vad_option.has_value()) {
    return Result(-1, "ExecuTorch transcription does not currently support VAD");
  }
  // The model sits in a variant inside an optional, so has_value() has to hold before the double
  // dereference. Asking here gives this model its own message and code -1.
  if (loaded_model_->has_value() &&
      std::holds_alternative<VoxtralRealtimeLoadedModel>(**loaded_model_)) {
    return Result(-1,
                  "ExecuTorch transcription does not currently support Voxtral Realtime offline "
                  "transcription");
  }
  ParakeetLoadedModel* model = parakeet();
  if (model == nullptr) return Result(1, "Transcribe failed: model not loaded");

  auto cancelled = [&cancel] { return cancel.requested(); };
  // Every return below this line comes after a 0.0 report; 1.0 follows only when the run gets to
  // the end uncancelled.
  if (on_progress) on_progress(TranscriptionProgress{0.0});

  std::vector<float> samples;
  Result converted = convertInternalAudioDataToExecutorchAudioData(audio, samples);
  if (converted.code != 0) return converted;
  // A cancelled run returns code 0 and an empty message just as a finished one does, so the
  // missing 1.0 report is what tells them apart.
  if (cancelled()) return Result(0, "");
  if (samples.empty()) return Result(1, "Transcribe failed: empty audio buffer");

  ParakeetStepInput input;
  // The input borrows the vector's storage, so samples must stay alive and unresized until the
  // step has returned.
  input.data = samples.data();
  input.sample_count = samples.size();
  input.sample_rate_hz = static_cast<int32_t>(model->metadata->sample_rate);
  input.left_context_frames = 0;
  input.decode_frames = -1;
  input.lookahead_frames = 0;
  input.max_symbols_per_step = 10;
  if (cancelled()) return Result(0, "");

  ParakeetStepResult step = parakeetTranscribeStepImpl(input, cancel);
  if (step.result.code != 0) return step.result;
  if (cancelled()) return Result(0, "");

  const std::vector<ParakeetToken> tokens = step.tokens;
  const tokenizers::Tokenizer& tokenizer = *model->tokenizer;
  const std::unordered_set<std::string> punctuation = deriveSupportedPunctuation(tokenizer);
  // A prompt is the text that comes before this audio (a live stream's committed text): the
  // first word continues it and keeps its leading space, as inside a whole recording.
  uint64_t previous = tokenizer.bos_tok();
  if (params.init_prompt.has_value() && !params.init_prompt->token_ids.empty()) {
    // Only the last prompt id matters, because it directly precedes the first token. An id below
    // zero or not below the vocabulary size leaves previous at the BOS token, which gives the same
    // text as no prompt.
    const int32_t last = params.init_prompt->token_ids.back();
    if (last >= 0 && static_cast<uint64_t>(last) < tokenizer.vocab_size()) {
      previous = static_cast<uint64_t>(last);
    }
  }
  std::vector<TokenWithTextInfo> records;
  try {
    // All tokens are turned into text before the first segment goes out, so an id the tokenizer
    // cannot decode fails the call with nothing delivered.
    records = getTokensWithTextInfo(tokens, tokenizer, punctuation, previous);
  } catch (const std::exception& e) {
    return Result(1, std::string("Transcribe failed: token decoding failed: ") + e.what());
  }
  const std::vector<TextWithOffsetInfo> words = getWordOffsets(records, punctuation, " ");
  const std::vector<TextWithOffsetInfo> segments =
      getSegmentOffsets(words, {".", "?", "!"}, std::nullopt);

  const double frame_seconds = step.encoder_frame_seconds;
  for (const TextWithOffsetInfo& segment : segments) {
    // Asked before each segment, so a cancel made inside on_segment stops the next one, while
    // those already handed over stay with the caller.
    if (cancelled()) return Result(0, "");
    InternalTranscribedSegment out;
    out.text = segment.text;
    out.start_time_ms = encoderFramesToMs(frame_seconds, segment.start_frame);
    out.end_time_ms = encoderFramesToMs(frame_seconds, segment.end_frame);
    // out.tokens stays unset, not an empty list, when tokens were not asked for or the segment has
    // none.
    if (params.include_tokens && !segment.tokens.empty()) {
      std::vector<TranscribedToken> list;
      list.reserve(segment.tokens.size());
      for (const TokenWithTextInfo& token : segment.tokens) {
        list.push_back({static_cast<int32_t>(token.token_id),
                        encoderFramesToMs(frame_seconds, token.start_frame),
                        encoderFramesToMs(frame_seconds, token.end_frame), token.text,
                        isSpecialTokenPiece(token.piece)});
      }
      out.tokens = std::move(list);
    }
    on_segment(std::move(out));
  }
  if (on_progress && !cancelled()) on_progress(TranscriptionProgress{1.0});
  return Result(0, "");
}

}  // namespace vocarin
