// Feeds arbitrary bytes to the GGUF parser and, when it accepts them, dequantizes every tensor
// it listed from the bytes in place, so a bad size or offset would show up as a bad read.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tensor/gguf.h"
#include "tensor/quant.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tensor::SpanSource source(std::span<const uint8_t>(data, size));
  auto file = tensor::ParseGguf(source);
  if (!file) return 0;
  for (const auto& t : file->tensors) {
    if (t.offset > size || t.bytes > size - t.offset) __builtin_trap();
    const tensor::GgmlTypeInfo info = tensor::InfoOf(t.type);
    const size_t n = t.bytes / info.block_bytes * info.block_size;
    if (n > (1u << 20)) continue;  // reading is what is under test, not big allocations
    std::vector<uint8_t> blocks(data + t.offset, data + t.offset + t.bytes);  // aligned copy
    std::vector<float> out(n);
    tensor::DequantizeRow(t.type, blocks.data(), out.data(), n);
  }
  return 0;
}
