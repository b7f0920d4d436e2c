// Loads arbitrary bytes as tekken.json and decodes every id of whatever loads.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "pytorch/tokenizers/tekken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An in-memory file, so that runs leave nothing behind.
  static const int fd = memfd_create("tekken_fuzz", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    return 0;
  }
  tokenizers::Tekken tok;
  if (tok.load(path) != tokenizers::Error::Ok) return 0;
  for (uint64_t id = 0; id <= tok.vocab_size() && id < 4096; ++id) {
    auto text = tok.decode(tok.bos_tok(), id);
    auto piece = tok.id_to_piece(id);
    if (text.ok() != piece.ok() || text.ok() != (id < tok.vocab_size())) __builtin_trap();
  }
  return 0;
}
