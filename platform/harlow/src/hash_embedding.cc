/*
 * Turns text into a fixed-length vector by hashing words into signed buckets, with no model or
 * stored state, so equal text and dim give equal vectors.
 */
#include "hash_embedding.h"

#include <cmath>
#include <string>

namespace harlow {

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// dim must be at least 1, since it sizes the vector and divides the hash.
std::vector<float> HashEmbedding(std::string_view text, int dim) {
  std::vector<float> vector(static_cast<std::size_t>(dim), 0.0f);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    const std::uint64_t hash = Fnv1a64(word);
    vector[hash % static_cast<std::uint64_t>(dim)] += (hash >> 63) ? -1.0f : 1.0f;
    word.clear();
  };
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 'A' && byte <= 'Z') {
      word.push_back(static_cast<char>(byte - 'A' + 'a'));
    } else if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte >= 128) {
      word.push_back(c);
    } else {
      flush();
    }
  }
  // Text that ends inside a word has no separator to trigger the flush, so the last word is added
  // here.
  flush();
  double norm = 0.0;
  for (float v : vector) norm += static_cast<double>(v) * v;
  // Opposite signs in one bucket can cancel to zero, so this also guards texts that do have words.
  if (norm > 0.0) {
    const double scale = 1.0 / std::sqrt(norm);
    for (float& v : vector) v = static_cast<float>(v * scale);
  }
  return vector;
}

}  // namespace harlow
