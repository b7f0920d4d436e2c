#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tensor/error.h"

namespace talvo::tok {

// Text to token ids and back, as the speech model reads text. Held in an owning box that may be
// shared by several threads and moved between them, so both operations must be safe to call
// concurrently. Errors are the tensor library's; callers that report `talvo::error::Error`
// convert with `Error::from`.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // UTF-8 text to ids, adding no special tokens.
  virtual tensor::Result<std::vector<uint32_t>> encode(std::string_view text) const = 0;
  // Ids to text, leaving special tokens out.
  virtual tensor::Result<std::string> decode(std::span<const uint32_t> ids) const = 0;
};

}  // namespace talvo::tok
