// Loads arbitrary bytes as tekken.json and decodes every id of whatever loads.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "pytorch/tokenizers/tekken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/tekken_fuzz_" + std::to_string(::getpid()) + ".json";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  tokenizers::Tekken tok;
  if (tok.load(path) != tokenizers::Error::Ok) return 0;
  for (uint64_t id = 0; id <= tok.vocab_size() && id < 4096; ++id) {
    auto text = tok.decode(tok.bos_tok(), id);
    auto piece = tok.id_to_piece(id);
    if (text.ok() != piece.ok() || text.ok() != (id < tok.vocab_size())) __builtin_trap();
  }
  return 0;
}
