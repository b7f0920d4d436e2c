#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "etref/program_spec.h"
#include "executorch/runtime/core/evalue.h"
#include "executorch/runtime/core/result.h"

namespace etref {

// The outputs of one method. Each output position keeps its own buffer across calls, so a
// call overwrites what the previous call returned; a buffer that must grow is replaced and
// the old one is poisoned but kept until the module goes, so stale readers see garbage
// instead of freed memory.
class MethodOutputs {
 public:
  MethodOutputs() = default;
  MethodOutputs(const MethodOutputs&) = delete;
  MethodOutputs& operator=(const MethodOutputs&) = delete;

  // Starts a call: drops the previous values; with `poison` fills every buffer with 0xFF
  // first (NaN for floating types, -1 for integers).
  void begin_call(bool poison);

  // Appends a tensor output of `type` and `sizes`, backed by this position's buffer. Its bytes
  // are undefined: the kernel writes all of them. InvalidArgument for a bad shape or type.
  executorch::runtime::Result<executorch::aten::Tensor> add_tensor(
      executorch::aten::ScalarType type, std::span<const int32_t> sizes);
  // Appends a scalar output.
  void add_value(const executorch::runtime::EValue& value);

  std::vector<executorch::runtime::EValue>& values() { return values_; }

  // Reshapes output `index` in place for fault injection (rank and type may change, the
  // bytes may not outgrow its buffer).
  void reshape_for_fault(size_t index, executorch::aten::ScalarType type,
                         std::span<const int32_t> sizes);

 private:
  struct Slot {
    std::unique_ptr<std::byte[]> buffer;
    size_t capacity = 0;
    int32_t sizes[kMaxTensorRank] = {};
    uint8_t dim_order[kMaxTensorRank] = {};
    int32_t strides[kMaxTensorRank] = {};
    executorch::aten::TensorImpl impl{executorch::aten::ScalarType::Float, 0, nullptr};

    // Points `impl` at the buffer with contiguous `sizes` of `type`.
    void Describe(executorch::aten::ScalarType type, std::span<const int32_t> sizes);
  };

  std::deque<Slot> slots_;  // stable addresses: returned tensors point into them
  std::vector<std::unique_ptr<std::byte[]>> retired_;
  std::vector<executorch::runtime::EValue> values_;
  std::vector<size_t> value_slot_;  // slot of each value, or SIZE_MAX for scalars
  size_t next_slot_ = 0;
};

// The kernels of one kind of compiled-in program. A program file names the kind; the loader
// checks the inputs of every call against the file's declaration before `execute` runs.
class ReferenceProgram {
 public:
  virtual ~ReferenceProgram() = default;
  // Runs a non-constant method. Failures are returned as the call's error.
  virtual executorch::runtime::Error execute(const MethodSpec& method,
                                             std::span<const executorch::runtime::EValue> inputs,
                                             MethodOutputs& outputs) = 0;
};

// Builds a program from a parsed file (its params already merged with the data file's).
// InvalidProgram when the declaration or the params do not fit the kind.
using ProgramFactory = std::function<executorch::runtime::Result<std::unique_ptr<ReferenceProgram>>(
    const ProgramSpec& spec)>;

// Adds a kind; false (and no change) when the kind is already registered. Called at static
// initialisation by ETREF_REGISTER_PROGRAM.
bool register_program_kind(std::string kind, ProgramFactory factory);
// The factory of `kind`, or null.
const ProgramFactory* find_program_kind(std::string_view kind);
std::vector<std::string> registered_program_kinds();

}  // namespace etref

#define ETREF_INTERNAL_CONCAT2(a, b) a##b
#define ETREF_INTERNAL_CONCAT(a, b) ETREF_INTERNAL_CONCAT2(a, b)
// ETREF_REGISTER_PROGRAM("echo", MakeEchoProgram);
#define ETREF_REGISTER_PROGRAM(kind, factory)                                             \
  [[maybe_unused]] static const bool ETREF_INTERNAL_CONCAT(etref_registered_, __LINE__) = \
      ::etref::register_program_kind(kind, factory)
