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
    bool start_moved = false;
    Apply(text, start_moved);
  }
  // Sets `start_moved` when the text no longer starts where the original did (leading text
  // removed), which the Metaspace "first" scheme looks at.
  virtual void Apply(std::string& text, bool& start_moved) const = 0;
};

// Builds the normalizer a tokenizer.json `normalizer` object describes; an unknown `type` is
// an error naming it. `depth` bounds nested sequences.
std::unique_ptr<Normalizer> LoadNormalizer(const Json& json, const std::string& where);

}  // namespace hf_tokenizers
