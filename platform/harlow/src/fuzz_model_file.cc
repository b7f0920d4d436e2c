// Model files come from wherever the host points: the parser must refuse any text cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harlow::StandInModel model;
  std::string error;
  harlow::ParseStandInModel(std::string_view(reinterpret_cast<const char*>(data), size), model,
                            error);
  return 0;
}
