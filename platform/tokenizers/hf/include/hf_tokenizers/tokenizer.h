#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace hf_tokenizers {

struct TokenizerPipeline;

// A tokenizer loaded from a tokenizer.json file: added tokens, normalizer, pre-tokenizer,
// model (Unigram, BPE or WordLevel), post-processor and decoder. Immutable after loading, so
// any number of threads may encode and decode at once.
class Tokenizer {
 public:
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Loads a tokenizer.json file. Error text names the file or the unknown component.
  static base::Expected<std::unique_ptr<Tokenizer>, std::string> FromFile(const std::string& path);
  static base::Expected<std::unique_ptr<Tokenizer>, std::string> FromJson(std::string_view json);

  // Text (UTF-8) to token ids. With `add_special_tokens` the file's post-processor adds its
  // markers; without, the ids are exactly those of the text.
  base::Expected<std::vector<uint32_t>, std::string> Encode(std::string_view text,
                                                            bool add_special_tokens) const;
  // Token ids to text. An id outside the vocabulary is an error.
  base::Expected<std::string, std::string> Decode(std::span<const uint32_t> ids,
                                                  bool skip_special_tokens) const;
  // Number of ids: the model's vocabulary together with the added tokens.
  size_t VocabSize() const;

 private:
  explicit Tokenizer(std::unique_ptr<const TokenizerPipeline> pipeline);
  std::unique_ptr<const TokenizerPipeline> pipeline_;
};

}  // namespace hf_tokenizers
