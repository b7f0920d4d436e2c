#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pytorch/tokenizers/tokenizer.h"

namespace executorch::extension::llm {

// Loads the tokenizer file at `tokenizer_path`, recognising its format: a Tekken vocabulary
// when the path ends in "tekken.json", otherwise a SentencePiece model. Null when no format
// loads it. `special_tokens`, `pattern` and the two indices configure formats this runtime
// does not read and are accepted for them.
std::unique_ptr<::tokenizers::Tokenizer> load_tokenizer(
    const std::string& tokenizer_path,
    std::unique_ptr<std::vector<std::string>> special_tokens = nullptr,
    std::optional<std::string> pattern = std::nullopt, size_t bos_token_index = 0,
    size_t eos_token_index = 1);

}  // namespace executorch::extension::llm
