#pragma once

#include <memory>
#include <string>

#include "hf_tokenizers/tokenizer.h"
#include "tok/tokenizer.h"

namespace talvo::tok {

// The tokenizer of a tokenizer.json file. Read-only after `open`.
class Tok final : public Tokenizer {
 public:
  // Loads the file; a failure is the tensor library's wrapped error with the path attached, so
  // its text names the file. Logs "loading Hugging Face tokenizer" (target talvo::tok) first.
  static tensor::Result<Tok> open(const std::string& path);

  tensor::Result<std::vector<uint32_t>> encode(std::string_view text) const override;
  tensor::Result<std::string> decode(std::span<const uint32_t> ids) const override;

 private:
  explicit Tok(std::unique_ptr<hf_tokenizers::Tokenizer> inner) : inner_(std::move(inner)) {}
  std::unique_ptr<hf_tokenizers::Tokenizer> inner_;
};

}  // namespace talvo::tok
