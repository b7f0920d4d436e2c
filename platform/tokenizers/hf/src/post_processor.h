#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "json_access.h"

namespace hf_tokenizers {

// Adds the special tokens a model expects around one sequence (only when the caller asks
// for special tokens).
class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void Process(std::vector<uint32_t>& ids) const = 0;
  // How many ids Process adds to one sequence.
  virtual size_t AddedCount() const = 0;
};

std::unique_ptr<PostProcessor> LoadPostProcessor(const Json& json, const std::string& where);

}  // namespace hf_tokenizers
