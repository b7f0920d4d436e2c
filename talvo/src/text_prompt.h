#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tensor/error.h"
#include "tok/tokenizer.h"

// How the speech model is prompted with text: the prompt form of a text and its division into
// sentence groups of bounded token count.
namespace talvo::tts_model {

// (prompt, frames_after_eos): the text trimmed, its white-space runs collapsed to single
// spaces, its first character upper-cased (fully: "ß" -> "SS") and a '.' appended when it ends
// in a letter or digit; 3 frames after end of speech for at most four words, else 1. White
// space alone gives ("", 3).
std::pair<std::string, std::size_t> prepare_text_prompt(std::string_view text);

// The prepared text in sentence groups of at most `max_tokens` tokens (50 when absent), cut
// after runs of sentence-end tokens. A sentence longer than the budget is a group of its own.
tensor::Result<std::vector<std::string>> split_into_best_sentences(
    const tok::Tokenizer& tokenizer, std::string_view text, std::optional<std::size_t> max_tokens);

}  // namespace talvo::tts_model
