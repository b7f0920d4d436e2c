// Loads fuzzed tokenizer.json text and, when it loads, encodes and decodes a short text
// that the input's tail provides.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hf_tokenizers/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Input is "<json>\0<text>"; without a NUL the text is fixed.
  std::string_view json = input, text = "Hello wörld <s> 12 ﬁ\xe3\x80\x80x";
  if (size_t nul = input.find('\0'); nul != std::string_view::npos) {
    json = input.substr(0, nul);
    text = input.substr(nul + 1);
  }
  auto tok = hf_tokenizers::Tokenizer::FromJson(json);
  if (!tok) return 0;
  auto ids = (*tok)->Encode(text, false);
  if (ids) {
    (void)(*tok)->Decode(*ids, true);
    (void)(*tok)->Encode(text, true);
  }
  const uint32_t probe[] = {0, 1, 2, 3, 300, 70000};
  (void)(*tok)->Decode(probe, false);
  return 0;
}
