#include "hf_tokenizers/tokenizer.h"

namespace hf_tokenizers {

struct TokenizerPipeline {};

Tokenizer::Tokenizer(std::unique_ptr<const TokenizerPipeline> pipeline)
    : pipeline_(std::move(pipeline)) {}
Tokenizer::~Tokenizer() = default;

base::Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::FromFile(const std::string& path) {
  return base::Unexpected(std::string("cannot load tokenizer file ") + path + ": not implemented");
}
base::Expected<std::unique_ptr<Tokenizer>, std::string> Tokenizer::FromJson(std::string_view) {
  return base::Unexpected(std::string("not implemented"));
}
base::Expected<std::vector<uint32_t>, std::string> Tokenizer::Encode(std::string_view, bool) const {
  return base::Unexpected(std::string("not implemented"));
}
base::Expected<std::string, std::string> Tokenizer::Decode(std::span<const uint32_t>, bool) const {
  return base::Unexpected(std::string("not implemented"));
}
size_t Tokenizer::VocabSize() const { return 0; }

}  // namespace hf_tokenizers
