#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

// Rewrites the list of token texts on the way back to text; the results are concatenated.
class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void DecodeChain(std::vector<std::string>& tokens) const = 0;
};

std::unique_ptr<Decoder> LoadDecoder(const Json& json, const std::string& where);

}  // namespace hf_tokenizers
