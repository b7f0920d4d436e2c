// Feeds arbitrary bytes to the safetensors header parser and, when it accepts them, reads every
// float tensor it listed, so out-of-range offsets would show up as bad reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/quant.h"
#include "tensor/safetensors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> file(data, size);
  auto header = tensor::ParseSafetensors(file);
  if (!header) return 0;
  for (const auto& t : header->tensors) {
    if (t.begin > t.end || t.end > size) __builtin_trap();
    if (t.dtype == tensor::SafetensorsDType::kOther) continue;
    const size_t elem = t.dtype == tensor::SafetensorsDType::kF32 ? 4 : 2;
    const size_t n = (t.end - t.begin) / elem;
    std::vector<float> out(n);
    const auto type = t.dtype == tensor::SafetensorsDType::kF32   ? tensor::GgmlType::kF32
                      : t.dtype == tensor::SafetensorsDType::kF16 ? tensor::GgmlType::kF16
                                                                  : tensor::GgmlType::kBF16;
    tensor::DequantizeRow(type, data + t.begin, out.data(), n);
  }
  return 0;
}
