#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "error.h"
#include "preprocess/normalize.h"
#include "tok/tokenizer.h"

// Planning a text into the segments the speech model generates one at a time.
namespace talvo::plan {

// One planned segment. Owns its text and ids; moved from the planner to the runtime.
struct Chunk {
  std::string text;                  // the sentence group as planned (not the prompt)
  std::vector<uint32_t> tokens;      // ids of the prepared prompt; its length is the token count
  std::size_t frames_after_eos = 0;  // frames generated after the end-of-speech flag: 3 or 1
  std::size_t max_frames = 0;        // ceil(frame_rate * (tokens / 3 + 2)), saturated

  // Prepares and encodes the prompt of `text`. Named for the constructor it stands for (`new`
  // is reserved). A frame budget whose product is negative or not a number is 0, one past the
  // largest size is the largest size.
  static base::Expected<Chunk, error::Error> New(std::string text, const tok::Tokenizer& tokenizer,
                                                 double frame_rate);
};

// The text (normalised first when `normalize` has a language) in sentence groups of at most
// `max_tokens` tokens, one chunk each, in text order. Fails with "nothing to synthesize: the
// text is empty" when nothing is left, or with the tokenizer's error.
base::Expected<std::vector<Chunk>, error::Error> chunks(const tok::Tokenizer& tokenizer,
                                                        std::string_view text,
                                                        preprocess::Normalize normalize,
                                                        std::size_t max_tokens, double frame_rate);

// fit_with_word_limit with both limits `limit`, then refuses a chunk still over the limit:
// "a text chunk is N tokens and cannot fit the L-token limit; shorten or split it".
base::Expected<std::vector<Chunk>, error::Error> fit_or_error(std::vector<Chunk> chunks,
                                                              std::size_t limit,
                                                              const tok::Tokenizer& tokenizer,
                                                              double frame_rate);

// Cuts every chunk of more than `limit` tokens, recursively and in text order: after the most
// balanced sentence end, else clause mark (each leaving at least ceil(limit / 4) tokens on both
// sides), else at the most balanced word; a single word of more than max(limit, word_limit)
// tokens is halved by characters. Pieces that cannot be cut further are kept as they are.
base::Expected<std::vector<Chunk>, error::Error> fit_with_word_limit(
    std::vector<Chunk> chunks, std::size_t limit, std::size_t word_limit,
    const tok::Tokenizer& tokenizer, double frame_rate);

}  // namespace talvo::plan
