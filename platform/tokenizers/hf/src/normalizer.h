#pragma once

#include <memory>
#include <string>

#include "json_access.h"

namespace hf_tokenizers {

// Rewrites a piece of text (valid UTF-8 in, valid UTF-8 out) before it is split into words.
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  void Normalize(std::string& text) const {
    size_t lead = 0;
    Apply(text, lead);
  }
  // `lead` counts the leading characters that stand at the very start of the original text
  // (0 when the text does not start there): the Metaspace "first" scheme prepends only to
  // such text. Inserted characters stand where the character they follow or replace stood;
  // removing the leading characters moves the start.
  virtual void Apply(std::string& text, size_t& lead) const = 0;
};

// Builds the normalizer a tokenizer.json `normalizer` object describes; an unknown `type` is
// an error naming it. `depth` bounds nested sequences.
std::unique_ptr<Normalizer> LoadNormalizer(const Json& json, const std::string& where);

}  // namespace hf_tokenizers
