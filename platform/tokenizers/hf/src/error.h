#pragma once

#include <stdexcept>
#include <string>

namespace hf_tokenizers {

// Thrown inside the engine for a bad file or an input it cannot tokenize; the public
// `Tokenizer` turns it into an error result, so it never crosses the library's boundary.
class TokenizerError : public std::runtime_error {
 public:
  explicit TokenizerError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace hf_tokenizers
