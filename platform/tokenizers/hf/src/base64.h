#pragma once

#include <string>
#include <string_view>

namespace hf_tokenizers {

// Standard base64 with padding; false for any other character or a bad length.
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace hf_tokenizers
