/*
 * Loads a program file, with an optional data file, and runs its methods through a
 * ReferenceProgram. Every lookup goes through Find, which loads the program on first use, so an
 * explicit load is optional. A call to execute counts itself, validates the inputs, applies
 * matching holds and injected errors, computes the outputs and finally damages them if an output
 * fault matched. Module::Impl holds all state and takes no lock, so calls on one module must be
 * serialised by the caller. Only the inspector pointer and the poison flag are process-wide, and
 * both are atomic.
 */
#include "executorch/extension/module/module.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/file_reader.h"
#include "etref/inspect.h"
#include "etref/program_spec.h"
#include "etref/reference_program.h"
#include "executorch/runtime/core/exec_aten/util/scalar_type_util.h"
#include "executorch/runtime/platform/log.h"
#include "inspector.h"

namespace etref::internal {
namespace {

// Constant-initialised, so an inspector installed by another file's static initialiser is not
// overwritten later. The release store pairs with the acquire load in CurrentInspector.
std::atomic<Inspector*> g_inspector{nullptr};

// Starts on in builds without NDEBUG and off in the others; set_poison_outputs changes it at run
// time.
std::atomic<bool> g_poison{
#ifdef NDEBUG
    false
#else
    true
#endif
};

}  // namespace

void InstallInspector(Inspector* inspector) {
  g_inspector.store(inspector, std::memory_order_release);
}

Inspector* CurrentInspector() { return g_inspector.load(std::memory_order_acquire); }

std::string CanonicalPath(std::string_view path) {
  std::error_code ec;
  // The error_code overload reports a failed lookup through `ec` instead of throwing. Path
  // components that do not exist are no failure for weakly_canonical.
  std::filesystem::path canonical =
      std::filesystem::weakly_canonical(std::filesystem::path(path), ec);
  return ec ? std::string(path) : canonical.string();
}

}  // namespace etref::internal

namespace executorch::extension {

using ::executorch::aten::ScalarType;
using ::executorch::aten::Tensor;
using runtime::Error;
using runtime::EValue;
using runtime::MethodMeta;
using runtime::Program;
using runtime::Result;
using runtime::Tag;

namespace {

// A whole file, memory-mapped (read-only, private) or read into memory.
class FileBytes {
 public:
  FileBytes() = default;
  // The destructor unmaps the pages, so a copy would release the same mapping twice.
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes() {
    if (mapped_ != nullptr) {
      if (locked_) ::munlock(mapped_, size_);
      ::munmap(mapped_, size_);
    }
  }

  // AccessFailed when the file cannot be opened, read or mapped; NotSupported when locking
  // was required and failed; InvalidProgram for an empty or oversized file.
  Error Open(const std::string& path, Module::LoadMode mode) {
    // Refused before anything can block: a FIFO, a device or a directory is not a program.
    auto file = base::RegularFile::Open(path);
    if (!file) {
      ET_LOG(Error, "Failed to open %s: %s", path.c_str(), file.error().message.c_str());
      return Error::AccessFailed;
    }
    return OpenFd(file->fd(), path, mode);
  }

  // The view points into the mapping or into buffer_, so it must not outlive this object.
  std::string_view view() const {
    return mapped_ != nullptr ? std::string_view(static_cast<const char*>(mapped_), size_)
                              : std::string_view(buffer_);
  }

 private:
  Error OpenFd(int fd, const std::string& path, Module::LoadMode mode) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ET_LOG(Error, "Not a regular file: %s", path.c_str());
      return Error::AccessFailed;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // Empty files are refused here because mmap rejects a length of zero.
    if (size == 0 || size > etref::kMaxFileBytes) {
      ET_LOG(Error, "File %s has %zu bytes", path.c_str(), size);
      return Error::InvalidProgram;
    }
    if (mode == Module::LoadMode::File) {
      buffer_.resize(size);
      size_t done = 0;
      // pread may return less than asked. For 10000 bytes, a first read of 4096 leaves 5904 to
      // fetch from offset 4096. A return of 0 means the file became shorter after fstat, and it
      // counts as a failure so that the loop cannot spin forever.
      while (done < size) {
        const ssize_t n = ::pread(fd, buffer_.data() + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ET_LOG(Error, "Failed to read %s", path.c_str());
          return Error::AccessFailed;
        }
        done += static_cast<size_t>(n);
      }
      return Error::Ok;
    }
    // The mapping stays valid after the descriptor is closed, so nothing needs `fd` beyond this
    // call.
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (pages == MAP_FAILED) {
      ET_LOG(Error, "Failed to map %s: %s", path.c_str(), std::strerror(errno));
      return Error::AccessFailed;
    }
    // Recorded before mlock is tried, so the destructor also unmaps the pages when locking fails
    // and NotSupported is returned.
    mapped_ = pages;
    size_ = size;
    if (mode == Module::LoadMode::MmapUseMlock ||
        mode == Module::LoadMode::MmapUseMlockIgnoreErrors) {
      if (::mlock(pages, size) == 0) {
        locked_ = true;
      } else if (mode == Module::LoadMode::MmapUseMlock) {
        ET_LOG(Error, "Failed to mlock %s: %s", path.c_str(), std::strerror(errno));
        return Error::NotSupported;
      }
    }
    return Error::Ok;
  }

  void* mapped_ = nullptr;
  size_t size_ = 0;
  bool locked_ = false;
  std::string buffer_;
};

// Waits until a file exists at `path`, polling every millisecond; false when none appeared
// within etref::kMaxHoldSeconds.
bool AwaitRelease(const std::string& path) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(etref::kMaxHoldSeconds);
  struct stat info;
  // Any stat failure counts as "not there yet". The file is looked for before the deadline is
  // checked, so one that already exists returns at once.
  while (::stat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Element type of the same size used when a fault asks for "another dtype".
ScalarType OtherTypeOfSameSize(ScalarType type) {
  // Each case has a second choice for when the input already is the first: Float becomes Int, and
  // Int becomes Float.
  switch (runtime::elementSize(type)) {
    case 1:
      return type == ScalarType::Byte ? ScalarType::Char : ScalarType::Byte;
    case 2:
      return type == ScalarType::Short ? ScalarType::Half : ScalarType::Short;
    case 4:
      return type == ScalarType::Int ? ScalarType::Float : ScalarType::Int;
    case 8:
      return type == ScalarType::Long ? ScalarType::Double : ScalarType::Long;
    default:
      return ScalarType::Byte;
  }
}

// Walks from the last dimension outwards, tracking the stride a densely packed tensor would have.
// Sizes {2, 3} with strides {3, 1} pass, as 1 and then 3 are expected; strides {1, 2} fail at the
// last dimension. Strides of dimensions of size 0 or 1 are ignored, and a scalar passes without
// entering the loop.
bool IsContiguous(const Tensor& tensor) {
  int64_t expected = 1;
  for (ssize_t i = tensor.dim(); i-- > 0;) {
    const int32_t size = tensor.sizes()[i];
    if (size > 1 && tensor.strides()[i] != expected) return false;
    expected *= size > 1 ? size : 1;
  }
  return true;
}

// The order of the checks matters: the tag is compared before toTensor, which aborts on another
// kind, and the null check precedes every query on the tensor. The first mismatch is logged and
// ends validation with InvalidArgument.
Error ValidateInputs(const etref::MethodSpec& method, const std::vector<EValue>& inputs) {
  const char* name = method.name.c_str();
  if (inputs.size() != method.inputs.size()) {
    ET_LOG(Error, "Method %s takes %zu inputs, got %zu", name, method.inputs.size(), inputs.size());
    return Error::InvalidArgument;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const etref::InputSpec& spec = method.inputs[i];
    const EValue& value = inputs[i];
    if (value.tag != spec.tag) {
      ET_LOG(Error, "Method %s input %zu: expected %s, got %s", name, i,
             runtime::tag_to_string(spec.tag), runtime::tag_to_string(value.tag));
      return Error::InvalidArgument;
    }
    // Inputs of other kinds have no shape to check, so a matching tag is enough for them.
    if (spec.tag != Tag::Tensor) continue;
    const Tensor tensor = value.toTensor();
    if (tensor.unsafeGetTensorImpl() == nullptr) {
      ET_LOG(Error, "Method %s input %zu: null tensor", name, i);
      return Error::InvalidArgument;
    }
    if (tensor.scalar_type() != spec.dtype) {
      ET_LOG(Error, "Method %s input %zu: expected dtype %s, got %s", name, i,
             runtime::toString(spec.dtype), runtime::toString(tensor.scalar_type()));
      return Error::InvalidArgument;
    }
    if (static_cast<size_t>(tensor.dim()) != spec.sizes.size()) {
      ET_LOG(Error, "Method %s input %zu: expected rank %zu, got %zd", name, i, spec.sizes.size(),
             tensor.dim());
      return Error::InvalidArgument;
    }
    for (size_t d = 0; d < spec.sizes.size(); ++d) {
      // The sizes in the spec are upper bounds, not exact sizes: for a planned {4, 8}, an input of
      // {2, 8} is accepted and {5, 8} is refused.
      if (tensor.sizes()[d] > spec.sizes[d]) {
        ET_LOG(Error, "Method %s input %zu: size %d of dimension %zu exceeds the planned bound %d",
               name, i, tensor.sizes()[d], d, spec.sizes[d]);
        return Error::InvalidArgument;
      }
    }
    if (!IsContiguous(tensor)) {
      ET_LOG(Error, "Method %s input %zu: tensor is not contiguous", name, i);
      return Error::InvalidArgument;
    }
    // A tensor without elements may have a null data pointer, so only non-empty ones are refused.
    if (tensor.nbytes() > 0 && tensor.const_data_ptr() == nullptr) {
      ET_LOG(Error, "Method %s input %zu: tensor has no data", name, i);
      return Error::InvalidArgument;
    }
  }
  return Error::Ok;
}

// Damages the finished outputs in place. An index past the last output, or a shape or dtype fault
// aimed at a value that is not a tensor, leaves them as they were.
void ApplyOutputFault(const etref::FaultSpec& fault, etref::MethodOutputs& outputs) {
  std::vector<EValue>& values = outputs.values();
  if (fault.output == etref::OutputFault::NoOutputs) {
    values.clear();
    return;
  }
  if (fault.index >= values.size()) return;
  if (fault.output == etref::OutputFault::NonTensor) {
    values[fault.index] = EValue(int64_t{0});
    return;
  }
  if (!values[fault.index].isTensor()) return;
  const Tensor tensor = values[fault.index].toTensor();
  // Works on a copy of the sizes; the output itself changes only in reshape_for_fault at the end.
  std::vector<int32_t> sizes = tensor.sizes().vec();
  ScalarType type = tensor.scalar_type();
  switch (fault.output) {
    case etref::OutputFault::WrongRank: {
      // Without a requested rank, a tensor of rank 2 or more loses one dimension and a smaller one
      // gains one: {2, 3} goes to rank 1, {5} to rank 2.
      const size_t rank = fault.rank ? static_cast<size_t>(*fault.rank)
                                     : (sizes.size() >= 2 ? sizes.size() - 1 : sizes.size() + 1);
      while (sizes.size() < rank) sizes.push_back(1);
      if (sizes.size() > rank) {
        if (rank == 0) {
          sizes.clear();  // a scalar view of the first element
        } else {
          int32_t merged = 1;
          // Folds the surplus trailing dimensions into the last one kept, which preserves the
          // element count: {2, 3, 4} at rank 2 becomes {2, 12}, still 24 elements.
          for (size_t d = rank - 1; d < sizes.size(); ++d) merged *= sizes[d];
          sizes.resize(rank);
          sizes[rank - 1] = merged;
        }
      }
      break;
    }
    case etref::OutputFault::TooFewElements: {
      const int64_t numel = tensor.numel();
      // The default is one element fewer, but never below zero. Sizes {2, 3} hold 6 elements, so
      // the result is {1, 5}: the rank stays and the last dimension carries the count.
      const int64_t elements = fault.elements ? *fault.elements : (numel > 0 ? numel - 1 : 0);
      if (sizes.empty()) sizes.push_back(1);
      for (int32_t& size : sizes) size = 1;
      sizes.back() = static_cast<int32_t>(elements);
      break;
    }
    case etref::OutputFault::WrongDtype: {
      type = fault.dtype ? *fault.dtype : OtherTypeOfSameSize(type);
      // Keep the damaged tensor inside its buffer when the new type is wider.
      const size_t budget = tensor.nbytes();
      // Bytes taken by one step of the last dimension. Turning Float {2, 3} into Double gives a
      // budget of 24 and 8 * 2 = 16 here; 3 * 16 = 48 is too much, so the last size drops to 24 /
      // 16 = 1.
      size_t others = runtime::elementSize(type);
      for (size_t d = 0; d + 1 < sizes.size(); ++d) others *= static_cast<size_t>(sizes[d]);
      if (!sizes.empty() && others > 0 && static_cast<size_t>(sizes.back()) * others > budget) {
        sizes.back() = static_cast<int32_t>(budget / others);
      }
      break;
    }
    default:
      return;
  }
  outputs.reshape_for_fault(fault.index, type, sizes);
}

}  // namespace

// Everything a Module knows. A non-null `program` is the mark of a loaded module, and `spec` is
// set whenever it is, so code that runs after a successful Load may dereference both.
struct Module::Impl {
  struct MethodState {
    // Counts calls on this module alone, including those refused by validation; faults select a
    // call by this number.
    int64_t calls = 0;
    std::atomic<int64_t>* recorded_calls = nullptr;  // the inspector's count, when one is installed
    etref::MethodOutputs outputs;
  };

  std::string program_path;
  std::string canonical_path;  // computed for the inspector only
  std::string data_path;
  LoadMode mode;
  // Members are destroyed in reverse order, so the methods and the program go before the spec and
  // the file bytes.
  std::unique_ptr<FileBytes> program_file;
  std::unique_ptr<FileBytes> data_file;
  std::optional<etref::ProgramSpec> spec;
  std::unique_ptr<etref::ReferenceProgram> program;
  // An entry here is what is_method_loaded reports; load_method and execute create it on demand.
  std::map<std::string, std::unique_ptr<MethodState>, std::less<>> methods;

  Error Load(Program::Verification verification);
  Error LoadFiles();
  Result<std::shared_ptr<const etref::MethodSpec>> Find(const std::string& name);
  const std::string& Canonical() {
    if (canonical_path.empty()) canonical_path = etref::internal::CanonicalPath(program_path);
    return canonical_path;
  }
};

// Builds everything in local variables and stores it only after the last step has succeeded. A
// failure at any point leaves the module unloaded, and the next Load starts again from the files.
Error Module::Impl::LoadFiles() {
  auto file = std::make_unique<FileBytes>();
  Error error = file->Open(program_path, mode);
  if (error != Error::Ok) return error;
  Result<etref::ProgramSpec> parsed = etref::parse_program_file(file->view());
  if (!parsed.ok()) return parsed.error();
  etref::ProgramSpec loaded = std::move(*parsed);

  std::unique_ptr<FileBytes> data;
  if (!data_path.empty()) {
    data = std::make_unique<FileBytes>();
    error = data->Open(data_path, mode);
    if (error != Error::Ok) return error;
    Result<nlohmann::json> params = etref::parse_data_file(data->view());
    if (!params.ok()) return params.error();
    // Entries of the data file replace program parameters of the same name and the rest stay. This
    // must happen before the factory runs, since it is given the merged spec.
    loaded.params.update(*params);
  } else if (loaded.requires_data) {
    ET_LOG(Error, "Program %s needs a data file and none was given", program_path.c_str());
    return Error::InvalidExternalData;
  }

  const etref::ProgramFactory* factory = etref::find_program_kind(loaded.kind);
  if (factory == nullptr) {
    ET_LOG(Error, "No kernels for program kind '%s'", loaded.kind.c_str());
    return Error::OperatorMissing;
  }
  Result<std::unique_ptr<etref::ReferenceProgram>> made = (*factory)(loaded);
  if (!made.ok()) return made.error();

  program_file = std::move(file);
  data_file = std::move(data);
  spec = std::move(loaded);
  program = std::move(*made);
  return Error::Ok;
}

Error Module::Impl::Load(Program::Verification verification) {
  // A repeated load succeeds without touching the files, whatever verification it asks for, and is
  // not reported to the inspector again.
  if (program != nullptr) return Error::Ok;
  const Error error = LoadFiles();
  if (etref::internal::Inspector* inspector = etref::internal::CurrentInspector()) {
    // Failed attempts are reported too, together with their error.
    inspector->OnLoad(
        {Canonical(), data_path.empty() ? std::string() : etref::internal::CanonicalPath(data_path),
         mode, verification, error});
  }
  return error;
}

// The returned pointer shares ownership of the spec, so a MethodMeta made from it can outlive the
// module.
Result<std::shared_ptr<const etref::MethodSpec>> Module::Impl::Find(const std::string& name) {
  const Error error = Load(Program::Verification::Minimal);
  if (error != Error::Ok) return error;
  auto it = spec->methods.find(name);
  if (it == spec->methods.end()) {
    ET_LOG(Error, "No method named '%s' in program", name.c_str());
    return Error::InvalidArgument;
  }
  return it->second;
}

Module::Module(const std::string& file_path, LoadMode load_mode) : impl_(std::make_unique<Impl>()) {
  impl_->program_path = file_path;
  impl_->mode = load_mode;
}

Module::Module(const std::string& file_path, const std::string& data_map_path, LoadMode load_mode)
    : Module(file_path, load_mode) {
  impl_->data_path = data_map_path;
}

// Defined here because destroying the unique_ptr needs the complete Impl type.
Module::~Module() = default;

Error Module::load(Program::Verification verification) { return impl_->Load(verification); }

bool Module::is_loaded() const { return impl_->program != nullptr; }

Result<std::unordered_set<std::string>> Module::method_names() {
  const Error error = impl_->Load(Program::Verification::Minimal);
  if (error != Error::Ok) return error;
  std::unordered_set<std::string> names;
  for (const auto& [name, unused] : impl_->spec->methods) names.insert(name);
  return names;
}

Error Module::load_method(const std::string& method_name) {
  Result<std::shared_ptr<const etref::MethodSpec>> method = impl_->Find(method_name);
  if (!method.ok()) return method.error();
  auto& state = impl_->methods[method_name];
  // An existing state is kept, so loading a method again does not reset its call count.
  if (!state) state = std::make_unique<Impl::MethodState>();
  return Error::Ok;
}

bool Module::is_method_loaded(const std::string& method_name) const {
  return impl_->methods.count(method_name) != 0;
}

// Loads the program if needed but does not mark the method as loaded.
Result<MethodMeta> Module::method_meta(const std::string& method_name) {
  Result<std::shared_ptr<const etref::MethodSpec>> method = impl_->Find(method_name);
  if (!method.ok()) return method.error();
  return MethodMeta(*method);
}

Result<std::vector<EValue>> Module::execute(const std::string& method_name,
                                            const std::vector<EValue>& input_values) {
  Result<std::shared_ptr<const etref::MethodSpec>> found = impl_->Find(method_name);
  if (!found.ok()) return found.error();
  const etref::MethodSpec& method = **found;
  // Reached only after Find has succeeded, so an unknown name leaves no entry behind.
  auto& state = impl_->methods[method_name];
  if (!state) state = std::make_unique<Impl::MethodState>();
  // The counter is asked for once and then kept, which relies on the inspector's promise that it
  // stays valid for the rest of the process.
  if (state->recorded_calls == nullptr) {
    if (etref::internal::Inspector* inspector = etref::internal::CurrentInspector()) {
      state->recorded_calls = inspector->CallCounter(impl_->Canonical(), method_name);
    }
  }
  // Numbered from 1 and counted before validation, so a call with bad inputs still uses up a
  // number. If the first call is refused, a fault set for call 2 hits the next one.
  const int64_t call = ++state->calls;
  if (state->recorded_calls != nullptr) {
    state->recorded_calls->fetch_add(1, std::memory_order_relaxed);
  }
  const bool poison = etref::poison_outputs();

  Error error = ValidateInputs(method, input_values);
  if (error != Error::Ok) return error;

  const etref::FaultSpec* output_fault = nullptr;
  // Faults are handled in the order listed. A hold waits and then lets the scan go on, an error
  // ends the call before anything is computed, and the first output fault is remembered for the
  // end. An error listed after an output fault therefore still wins. A fault whose call is 0
  // applies to every call.
  for (const etref::FaultSpec& fault : impl_->spec->faults) {
    if (fault.method != method_name || (fault.call != 0 && fault.call != call)) continue;
    if (!fault.hold_until.empty()) {
      if (!AwaitRelease(fault.hold_until)) {
        ET_LOG(Error, "Method %s held on call %lld was never released by %s", method_name.c_str(),
               static_cast<long long>(call), fault.hold_until.c_str());
        return Error::Internal;
      }
      continue;
    }
    if (fault.error != Error::Ok) {
      ET_LOG(Error, "Method %s failed on call %lld (injected %s)", method_name.c_str(),
             static_cast<long long>(call), runtime::to_string(fault.error));
      return fault.error;
    }
    if (output_fault == nullptr) output_fault = &fault;
  }

  etref::MethodOutputs& outputs = state->outputs;
  // Has to come before any output is added, as the same MethodOutputs object serves every call of
  // this method.
  outputs.begin_call(poison);
  // A constant method takes its result from the spec and never reaches the program's execute.
  if (method.constant) {
    const etref::ConstantSpec& constant = *method.constant;
    switch (constant.kind) {
      case etref::ConstantSpec::Kind::Int:
        outputs.add_value(EValue(constant.int_value));
        break;
      case etref::ConstantSpec::Kind::Double:
        outputs.add_value(EValue(constant.double_value));
        break;
      case etref::ConstantSpec::Kind::Failing:
        return constant.error;
    }
  } else {
    error = impl_->program->execute(method, input_values, outputs);
    if (error != Error::Ok) {
      ET_LOG(Error, "Method %s failed: %s", method_name.c_str(), runtime::to_string(error));
      return error;
    }
  }
  // Applied last, so the fault works on the real shapes and values of this call.
  if (output_fault != nullptr) ApplyOutputFault(*output_fault, outputs);
  return outputs.values();
}

}  // namespace executorch::extension

namespace etref {

// Relaxed order is enough because the flag guards no other data; execute reads it once per call,
// so a change does not affect a call that has already read it.
void set_poison_outputs(bool poison) {
  internal::g_poison.store(poison, std::memory_order_relaxed);
}

bool poison_outputs() { return internal::g_poison.load(std::memory_order_relaxed); }

}  // namespace etref
