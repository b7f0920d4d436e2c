#pragma once

#include <cstdint>

// The "voxtral_preprocessor" and "voxtral_realtime" reference programs: a scripted streaming
// speech model whose text follows the levels of the audio it is given, and which refuses the
// mistakes a runner can make with positions and fed-back tokens.
//
// voxtral_preprocessor:
//   forward(samples Float [n]) -> mel Float [1, bins, n / hop]: every bin of frame f holds the
//       mean of samples [f * hop, (f + 1) * hop). A window cut in the wrong place therefore
//       shows up as a shifted or blurred level.
//   Params: bins (128), hop (160).
//
// voxtral_realtime (the model; the file declares the sixteen integer constants):
//   encode_audio_chunk(mel [1, bins, F] in the model dtype, positions Long [F / 2]) -> audio
//       embedding [1, 1, dim] in the model dtype. The step's symbol is round(mean of every mel
//       value x level_scale). Positions must continue the previous call's (or restart at 0):
//       anything else fails the call.
//   audio_encoder(mel [1, bins, T]) -> [1, T / 2, dim]: one embedding per pair of frames, as
//       above (for offline use and the non-streaming warm-up).
//   token_embedding(token Long [1, 1]) -> [1, 1, dim] in the model dtype.
//   text_decoder(embedding [1, 1, dim] in the model dtype, position Long [1]) -> logits in
//       `logits_dtype` shaped [1, V] (`logits_rank` 2), [1, 1, V] (3) or [1, 3, V] (rank 3 with
//       `logits_rows` 3; the last row is the answer, the others point elsewhere). The position
//       must be 0 (a new sequence) or the previous one plus one, and the embedding's token
//       must be the token the previous call answered (`bos_token` at position 0); anything
//       else fails the call. The answer is a one-hot row: before `delay_tokens` positions,
//       `pad_token`; afterwards the symbol heard `delay_tokens` positions earlier: a positive
//       symbol is that token id, silence is `pad_token`, kEndSymbol is `eos_token`.
//
// Embeddings are small integers, exact in BFloat16 too: slot 0 is the audio kind (0 none or
// silence, 1 a symbol, 2 the end symbol), slots 1 to 5 the symbol's base-16 digits, slots 6 to
// 10 the token's. Audio and token embeddings use disjoint slots, so their sum carries both.
//
// Params (defaults from the program's constants where one exists): level_scale (256, so that
// levels s / 256 are exact in BFloat16), pad_token (3), bos_token (1), eos_token (2),
// logits_dtype ("Float"; "Half", "BFloat16"), logits_rank (3), logits_rows (1), and
// zero_cost (false): when true the decoder rewrites only the logits that change between calls,
// so that a benchmark measures the runner rather than the program.
namespace etref::voxtral {

inline constexpr int64_t kEndSymbol = -1;  // a level of -1 / level_scale: the end token
inline constexpr int64_t kSlots = 11;      // dim must be at least this

}  // namespace etref::voxtral
