#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace harlow {

// FNV-1a, 64 bits.
std::uint64_t Fnv1a64(std::string_view bytes);

// A bag-of-words embedding: each word (a run of ASCII letters and digits, lower-cased, or of
// bytes above 127) adds +1 or -1 (the hash's top bit) at index hash % dim; the sum is
// L2-normalised (all zeros when the text has no word).
std::vector<float> HashEmbedding(std::string_view text, int dim);

}  // namespace harlow
