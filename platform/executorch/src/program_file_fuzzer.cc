// Fuzzes the program-file loader: the bytes become a program file (through a memory file, so
// the real open/mmap path runs), are loaded, and every method whose declared inputs are small
// is called twice with zeroed inputs of its planned sizes, so faults and outputs run too.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "etref/program_spec.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"

namespace {

using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::EValue;
using executorch::runtime::Tag;

// Limits each tensor input and also the sum over one method's inputs, so a few bytes of JSON
// cannot demand huge buffers.
constexpr size_t kMaxInputBytes = 1 << 16;

// Constants are in spec.methods too. They have no inputs and so are called as well.
void RunMethods(Module& module, const etref::ProgramSpec& spec) {
  for (const auto& [name, method] : spec.methods) {
    // Owns the memory that the tensors point into. Growing the outer vector moves the inner ones
    // without moving their heap data, so earlier tensors stay valid.
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<TensorPtr> tensors;
    std::vector<EValue> inputs;
    size_t total = 0;
    bool small = true;
    for (const etref::InputSpec& input : method->inputs) {
      if (input.tag == Tag::Int) {
        inputs.emplace_back(int64_t{1});
        continue;
      }
      if (input.tag == Tag::Double) {
        inputs.emplace_back(1.0);
        continue;
      }
      if (input.tag == Tag::Bool) {
        inputs.emplace_back(true);
        continue;
      }
      size_t bytes = executorch::runtime::elementSize(input.dtype);
      for (int32_t size : input.sizes) {
        // Saturates instead of wrapping. A later size of 0 still brings the product back to 0,
        // which is right for an empty tensor.
        if (__builtin_mul_overflow(bytes, static_cast<size_t>(size), &bytes)) bytes = SIZE_MAX;
      }
      total += bytes;
      // Both tests are needed: adding a saturated size can wrap total round to a small number, and
      // then only the test on bytes catches it.
      if (bytes > kMaxInputBytes || total > kMaxInputBytes) {
        small = false;
        break;
      }
      buffers.emplace_back(bytes);
      tensors.push_back(from_blob(buffers.back().data(), input.sizes, input.dtype));
      inputs.emplace_back(tensors.back());
    }
    if (!small) continue;
    // The second call reaches faults set for call 2, and it is made even if the first one failed.
    for (int call = 0; call < 2; ++call) {
      auto result = module.execute(name, inputs);
      if (!result.ok()) continue;
      for (const EValue& value : *result) {
        if (!value.isTensor()) continue;
        const auto tensor = value.toTensor();
        const auto* bytes = tensor.const_data_ptr<uint8_t>();
        volatile uint8_t sink = 0;
        // Reading each output byte makes a bad pointer or size show up; the volatile sink keeps
        // the reads from being optimised away.
        for (size_t i = 0; i < tensor.nbytes(); ++i) sink = sink ^ bytes[i];
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  etref::LogCapture quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto spec = etref::parse_program_file(bytes);
  (void)etref::parse_data_file(bytes);
  const int fd = ::memfd_create("program", MFD_CLOEXEC);
  if (fd < 0) return 0;
  // Empty input skips the write, so loading a file of zero bytes is tried too.
  if (size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size)) {
    Module module("/proc/self/fd/" + std::to_string(fd), Module::LoadMode::Mmap);
    if (module.load() == executorch::runtime::Error::Ok && spec.ok()) RunMethods(module, *spec);
  }
  ::close(fd);
  return 0;
}
