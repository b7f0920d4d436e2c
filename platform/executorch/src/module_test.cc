/*
 * Exercises Module against small JSON-described programs that the tests write to a directory owned
 * by the fixture. The usual path is to write a program file, build a Module on its path, execute a
 * method by name, and compare the outputs or the error code. Load records and call counts are
 * shared by the whole process and outlive Module objects, so they are cleared before a fixture
 * test starts. Many expected numbers come from the echo kind, which multiplies its inputs by the
 * scale param: with scale 2, an input of -2.0 comes back as -4.0.
 */
#include "executorch/extension/module/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "etref/reference_program.h"
#include "executorch/extension/tensor/tensor.h"
#include "test_program_dir.h"

namespace {

namespace fs = std::filesystem;
using executorch::aten::ScalarType;
using executorch::aten::Tensor;
using executorch::extension::from_blob;
using executorch::extension::make_tensor_ptr;
using executorch::extension::Module;
using executorch::extension::TensorPtr;
using executorch::runtime::Error;
using executorch::runtime::EValue;
using executorch::runtime::LogLevel;
using executorch::runtime::Program;
using executorch::runtime::Tag;

// Shared by many tests. The sizes are upper bounds, so forward takes a Float tensor of up to 8
// elements. Constants are executed by name like methods and answer with their value, except
// broken, which answers with the error it names.
constexpr char kEcho[] = R"({"kind": "echo",
  "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [8]}]},
              "pair": {"inputs": [{"dtype": "Long", "sizes": [2, 4]}, {"tag": "Int"}]}},
  "constants": {"vocab_size": 1025, "window_stride": 0.01, "broken": {"error": "InvalidState"}},
  "params": {"scale": 2}})";

// googletest constructs a new fixture object per test, so a program written by one test goes
// through a different ProgramDir object than the next test's.
class ModuleTest : public ::testing::Test {
 protected:
  // Without this, tests that expect an exact number of records or calls would depend on which
  // tests ran before them in the same process.
  void SetUp() override { etref::reset_records(); }

  // Takes the complete file content, header line included, which is how tests produce data files
  // and files with a bad header. WriteProgram is given only the JSON part.
  std::string Write(const std::string& name, const std::string& content) {
    return files_.Write(name, content);
  }
  // Calls that leave out the name all ask for model.pte, so a test that needs several programs
  // side by side has to pass distinct names.
  std::string WriteProgram(const std::string& json, const std::string& name = "model.pte") {
    return files_.WriteProgram(json, name);
  }

  etref::testing::ProgramDir files_;
  // Refers into files_, so files_ must stay declared before it: members are initialised in
  // declaration order, and path() has to be called on a constructed object.
  const fs::path& dir_ = files_.path();
};

// Looks for a line in the kernel's list of this process's mappings that ends with the file's path.
// It depends on Linux: if /proc/self/maps cannot be opened, the loop reads nothing and the result
// is false.
bool IsMapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  // The kernel lists resolved paths, so a path that runs through a symbolic link would not match
  // without this step.
  const std::string canonical = fs::weakly_canonical(path).string();
  while (std::getline(maps, line)) {
    // The length test must come first. The sizes are unsigned, so for a line shorter than the path
    // the subtraction would wrap to a huge position and compare would throw.
    if (line.size() >= canonical.size() &&
        line.compare(line.size() - canonical.size(), canonical.size(), canonical) == 0) {
      return true;
    }
  }
  return false;
}

// Checks both ends of the mapping's life, then repeats the load in File mode as the contrast.
TEST_F(ModuleTest, MmapModeReallyMapsTheFileUntilTheModuleGoes) {
  const std::string path = WriteProgram(kEcho);
  {
    Module module(path, Module::LoadMode::Mmap);
    EXPECT_FALSE(IsMapped(path));  // nothing is opened before the first load
    ASSERT_EQ(module.load(), Error::Ok);
    EXPECT_TRUE(module.is_loaded());
    EXPECT_TRUE(IsMapped(path));
  }
  // Leaving the inner scope destroyed the Module, and that alone has to release the mapping; there
  // is no explicit unload call.
  EXPECT_FALSE(IsMapped(path));
  Module read(path, Module::LoadMode::File);
  ASSERT_EQ(read.load(), Error::Ok);
  // The load succeeded without a mapping, which shows that the earlier positive result came from
  // Mmap mode and not from loading as such.
  EXPECT_FALSE(IsMapped(path));
}

// Two modules load the same file. The record list must hold one entry per actual load, in load
// order, with the mode and verification level that applied to it.
TEST_F(ModuleTest, RecordsTheLoadModeAndVerificationAskedFor) {
  const std::string path = WriteProgram(kEcho);
  Module by_default(path);
  ASSERT_EQ(by_default.load(Program::Verification::InternalConsistency), Error::Ok);
  EXPECT_EQ(by_default.load(), Error::Ok);  // already loaded: no second record
  Module mapped(path, Module::LoadMode::Mmap);
  ASSERT_TRUE(mapped.execute("vocab_size").ok());  // loads on first use, minimal checks

  const std::vector<etref::LoadRecord> records = etref::load_records();
  ASSERT_EQ(records.size(), 2u);
  // No mode was passed for this module, so the line pins the constructor's default.
  EXPECT_EQ(records[0].mode, Module::LoadMode::MmapUseMlock);
  EXPECT_EQ(records[0].verification, Program::Verification::InternalConsistency);
  EXPECT_EQ(records[1].mode, Module::LoadMode::Mmap);
  EXPECT_EQ(records[1].verification, Program::Verification::Minimal);
  // Records hold the canonical path, so the expected value must be canonicalised too, or the test
  // would fail in a directory reached through a link.
  EXPECT_EQ(records[1].program_path, fs::weakly_canonical(path).string());
  EXPECT_EQ(records[1].result, Error::Ok);
}

// Each row names a program, an optional data file and the error that load must return. For failing
// rows, execute must report the same error, since it tries to load first.
TEST_F(ModuleTest, LoadFailuresReportTheRuntimeErrors) {
  const std::string good = WriteProgram(kEcho);
  const std::string needs_data =
      WriteProgram(R"({"kind": "echo", "requires_data": true})", "needs_data.pte");
  const std::string data = Write("weights.ptd", "ETREF-DATA 1\n{\"params\": {\"scale\": 3}}");
  struct Row {
    const char* name;
    std::string program;
    std::string data;
    Error expected;
  };
  // An empty data field means that no data file is given. The last three rows belong together: a
  // program that requires data fails without it and loads with it, and a program that does not
  // require data accepts it as well.
  const std::vector<Row> rows = {
      {"missing program", (dir_ / "absent.pte").string(), "", Error::AccessFailed},
      {"directory", dir_.string(), "", Error::AccessFailed},
      {"empty file", Write("empty.pte", ""), "", Error::InvalidProgram},
      {"wrong magic", Write("magic.pte", "ETREF-PROGRAM 2\n{\"kind\": \"echo\"}"), "",
       Error::InvalidProgram},
      {"not json", WriteProgram("{\"kind\": ", "nojson.pte"), "", Error::InvalidProgram},
      {"unknown kind", WriteProgram(R"({"kind": "nonesuch"})", "kind.pte"), "",
       Error::OperatorMissing},
      {"bad kind params", WriteProgram(R"({"kind": "echo", "params": {"gain": 1}})", "p.pte"), "",
       Error::InvalidProgram},
      {"missing data file", good, (dir_ / "absent.ptd").string(), Error::AccessFailed},
      {"bad data file", good, Write("bad.ptd", "ETREF-PROGRAM 1\n{}"), Error::InvalidProgram},
      {"data without params", good, Write("noparams.ptd", "ETREF-DATA 1\n{}"),
       Error::InvalidProgram},
      {"required data absent", needs_data, "", Error::InvalidExternalData},
      {"required data given", needs_data, data, Error::Ok},
      {"optional data given", good, data, Error::Ok},
  };
  for (const Row& row : rows) {
    etref::LogCapture quiet;
    // The choice of constructor keeps an empty string from being passed as a data path, which
    // would be a different case from having no data file.
    std::unique_ptr<Module> module =
        row.data.empty() ? std::make_unique<Module>(row.program, Module::LoadMode::Mmap)
                         : std::make_unique<Module>(row.program, row.data, Module::LoadMode::Mmap);
    EXPECT_EQ(module->load(), row.expected) << row.name;
    // The two answers have to agree: a load that failed must not leave the module reporting itself
    // as loaded.
    EXPECT_EQ(module->is_loaded(), row.expected == Error::Ok) << row.name;
    // A failed load is retried by the next call and fails the same way.
    if (row.expected != Error::Ok) {
      EXPECT_EQ(module->execute("forward").error(), row.expected) << row.name;
    }
  }
}

// Runs one program on one input with and without a data file. The data file's scale of 3 takes the
// place of the program's 2, so -2.0 gives -6.0 in one module and -4.0 in the other.
TEST_F(ModuleTest, DataFileParamsReachTheProgram) {
  const std::string program = WriteProgram(kEcho);
  const std::string data = Write("weights.ptd", "ETREF-DATA 1\n{\"params\": {\"scale\": 3}}");
  Module with_data(program, data, Module::LoadMode::Mmap);
  Module without(program, Module::LoadMode::Mmap);
  std::vector<float> samples = {1.0f, -2.0f};
  // from_blob wraps the vector's memory without copying it, so samples must outlive both calls.
  auto input = from_blob(samples.data(), {2});
  auto scaled = with_data.execute("forward", {input});
  auto plain = without.execute("forward", {input});
  ASSERT_TRUE(scaled.ok());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(scaled->at(0).toTensor().const_data_ptr<float>()[1], -6.0f);
  EXPECT_EQ(plain->at(0).toTensor().const_data_ptr<float>()[1], -4.0f);
}

// Constants share one namespace with methods: they appear in method_names and are run through
// execute, each giving a single value.
TEST_F(ModuleTest, ListsMethodsAndAnswersConstants) {
  Module module(WriteProgram(kEcho), Module::LoadMode::Mmap);
  auto names = module.method_names();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::unordered_set<std::string>{"forward", "pair", "vocab_size",
                                                     "window_stride", "broken"}));
  auto vocab = module.execute("vocab_size");
  ASSERT_TRUE(vocab.ok());
  ASSERT_EQ(vocab->size(), 1u);
  // The JSON number's form decides the type of the answer: 1025 arrives as an Int and 0.01 as a
  // Double.
  EXPECT_TRUE(vocab->at(0).isInt());
  EXPECT_EQ(vocab->at(0).toInt(), 1025);
  auto stride = module.execute("window_stride");
  ASSERT_TRUE(stride.ok());
  EXPECT_TRUE(stride->at(0).isDouble());
  // Exact comparison works because both sides are the double nearest to the same decimal number. A
  // detour through float would break it.
  EXPECT_EQ(stride->at(0).toDouble(), 0.01);

  etref::LogCapture log;
  // A declared constant returns the error written in its JSON, whereas a name the program lacks
  // gives InvalidArgument from execute, method_meta and load_method alike.
  EXPECT_EQ(module.execute("broken").error(), Error::InvalidState);
  EXPECT_EQ(module.execute("blank_id").error(), Error::InvalidArgument);
  EXPECT_EQ(module.method_meta("blank_id").error(), Error::InvalidArgument);
  EXPECT_EQ(module.load_method("blank_id"), Error::InvalidArgument);
  EXPECT_TRUE(log.contains(LogLevel::Error, "No method named 'blank_id' in program"));
}

// Metadata comes from the declaration, so no input has to be supplied and nothing is executed
// here.
TEST_F(ModuleTest, MethodMetaDescribesTheDeclaredInputs) {
  Module module(WriteProgram(kEcho), Module::LoadMode::Mmap);
  auto meta = module.method_meta("pair");
  ASSERT_TRUE(meta.ok());
  EXPECT_STREQ(meta->name(), "pair");
  ASSERT_EQ(meta->num_inputs(), 2u);
  EXPECT_EQ(*meta->input_tag(0), Tag::Tensor);
  EXPECT_EQ(*meta->input_tag(1), Tag::Int);
  auto info = meta->input_tensor_meta(0);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->scalar_type(), ScalarType::Long);
  ASSERT_EQ(info->sizes().size(), 2u);
  EXPECT_EQ(info->sizes()[0], 2);
  EXPECT_EQ(info->sizes()[1], 4);
  // 2 * 4 elements of 8 bytes each, as Long is a 64-bit type.
  EXPECT_EQ(info->nbytes(), 64u);
  etref::LogCapture quiet;
  // Valid indexes are 0 and 1, so 2 is the first one past the end. It must give an error and not a
  // tag.
  EXPECT_EQ(meta->input_tag(2).error(), Error::InvalidArgument);
  EXPECT_EQ(meta->input_tensor_meta(1).error(), Error::InvalidArgument);  // an Int input
  // Constants have metadata too, with an empty input list.
  auto constant = module.method_meta("vocab_size");
  ASSERT_TRUE(constant.ok());
  EXPECT_EQ(constant->num_inputs(), 0u);
}

// One Module serves all rows, so a refused input must also leave it usable: the accepted row "both
// within bounds" comes after a series of refused ones.
TEST_F(ModuleTest, InputsAreCheckedAgainstTheDeclaration) {
  Module module(WriteProgram(kEcho), Module::LoadMode::Mmap);
  // Shared backing memory for the tensors below. Sixteen elements cover the largest shape taken
  // from it, [2, 5] with 10 elements, so even the rows that must be refused describe memory that
  // exists.
  std::vector<float> floats(16, 1.0f);
  std::vector<int64_t> longs(16, 1);
  std::vector<double> doubles(8, 1.0);
  struct Row {
    const char* name;
    std::string method;
    std::vector<EValue> inputs;
    Error expected;
  };
  // An EValue holds a tensor handle and does not own what it points to, so these pointers have to
  // live until the last row has run.
  std::vector<TensorPtr> keep;
  auto f = [&](std::vector<int32_t> sizes) {
    // Growing keep may move the smart pointers, but the tensors they own stay where they are, so
    // EValues made earlier remain valid.
    keep.push_back(from_blob(floats.data(), std::move(sizes)));
    return EValue(keep.back());
  };
  auto l = [&](std::vector<int32_t> sizes) {
    keep.push_back(from_blob(longs.data(), std::move(sizes), ScalarType::Long));
    return EValue(keep.back());
  };
  keep.push_back(from_blob(floats.data(), {4, 2}, {1, 4}));
  const EValue transposed(keep.back());
  keep.push_back(from_blob(doubles.data(), {8}, ScalarType::Double));
  const EValue doubles_value(keep.back());
  // Three elements but no memory behind them. This differs from the empty tensor row, where zero
  // elements need no data and the call succeeds.
  keep.push_back(from_blob(nullptr, {3}));
  const EValue null_data(keep.back());
  // Rank and element type must match exactly, while each dimension may be smaller than declared.
  // Against the declared [2, 4], [1, 3] fits and [2, 5] does not. [8] is refused although it has
  // the same 8 elements, because its rank is 1. Numbers are not converted either: 1.0 is refused
  // where an Int is declared.
  const std::vector<Row> rows = {
      {"full planned size", "forward", {f({8})}, Error::Ok},
      {"smaller than planned", "forward", {f({3})}, Error::Ok},
      {"empty tensor", "forward", {f({0})}, Error::Ok},
      {"no inputs", "forward", {}, Error::InvalidArgument},
      {"one input too many", "forward", {f({8}), f({8})}, Error::InvalidArgument},
      {"past the bound", "forward", {f({9})}, Error::InvalidArgument},
      {"rank too high", "forward", {f({1, 8})}, Error::InvalidArgument},
      {"rank too low", "pair", {l({8}), EValue(1)}, Error::InvalidArgument},
      {"wrong dtype", "forward", {doubles_value}, Error::InvalidArgument},
      {"int where a tensor is declared", "forward", {EValue(3)}, Error::InvalidArgument},
      {"tensor where an int is declared", "pair", {l({2, 4}), f({1})}, Error::InvalidArgument},
      {"double where an int is declared", "pair", {l({2, 4}), EValue(1.0)}, Error::InvalidArgument},
      {"second dim past the bound", "pair", {l({2, 5}), EValue(1)}, Error::InvalidArgument},
      {"both within bounds", "pair", {l({1, 3}), EValue(1)}, Error::Ok},
      {"not contiguous", "pair", {transposed, EValue(1)}, Error::InvalidArgument},
      {"no data", "forward", {null_data}, Error::InvalidArgument},
  };
  for (const Row& row : rows) {
    etref::LogCapture quiet;
    EXPECT_EQ(module.execute(row.method, row.inputs).error(), row.expected) << row.name;
  }
}

// Sets output poisoning for one test and restores the build's default after it.
class ScopedPoison {
 public:
  // The member initialiser runs before the body, so saved_ gets the earlier setting and not the
  // new one.
  explicit ScopedPoison(bool poison) : saved_(etref::poison_outputs()) {
    etref::set_poison_outputs(poison);
  }
  // Also runs when an ASSERT returns early from the test, so a failure does not carry its setting
  // into later tests.
  ~ScopedPoison() { etref::set_poison_outputs(saved_); }

 private:
  bool saved_;
};

// Shows that outputs are views of memory the module reuses, so a caller who wants to keep values
// across calls must copy them.
TEST_F(ModuleTest, OutputsLiveInABufferTheNextCallOverwrites) {
  // Fixes the setting so that the leftover bytes checked at the end do not depend on the build's
  // default.
  ScopedPoison off(false);
  Module module(WriteProgram(kEcho), Module::LoadMode::Mmap);
  std::vector<float> first = {1, 2, 3, 4};
  std::vector<float> second = {10, 20, 30, 40};
  auto a = module.execute("forward", {from_blob(first.data(), {4})});
  ASSERT_TRUE(a.ok());
  // Copying a Tensor copies a handle, not the elements. It is kept past the next call on purpose.
  const Tensor stale = a->at(0).toTensor();
  const float* stale_data = stale.const_data_ptr<float>();
  EXPECT_EQ(stale_data[0], 2.0f);
  auto b = module.execute("forward", {from_blob(second.data(), {2})});
  ASSERT_TRUE(b.ok());
  // The kept tensor now shows the second call's shape and values.
  EXPECT_EQ(b->at(0).toTensor().const_data_ptr<float>(), stale_data);
  EXPECT_EQ(stale.numel(), 2);
  // The buffer holds {2, 4, 6, 8} after the first call. The second writes only two elements, which
  // leaves {20, 40, 6, 8}.
  EXPECT_EQ(stale_data[0], 20.0f);
  EXPECT_EQ(stale_data[2], 6.0f);  // beyond the new size the old bytes stay without poisoning
}

// Calls with 4, 2 and then 100000 elements show the two ways an old pointer goes stale: the buffer
// is reused, or it is replaced by a larger one.
TEST_F(ModuleTest, PoisonedBuffersExposeStaleReads) {
  ScopedPoison on(true);
  // The declared bound of 100000 floats is far above what the first two calls use, which leaves
  // room for the third call to outgrow the buffer.
  Module module(WriteProgram(R"({"kind": "echo",
      "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [100000]}]}}})"),
                Module::LoadMode::Mmap);
  std::vector<float> samples(100000, 1.0f);
  auto a = module.execute("forward", {from_blob(samples.data(), {4})});
  ASSERT_TRUE(a.ok());
  const float* first = a->at(0).toTensor().const_data_ptr<float>();
  auto b = module.execute("forward", {from_blob(samples.data(), {2})});
  ASSERT_TRUE(b.ok());
  // This program sets no scale, and 1.0 comes back unchanged. The second call rewrote elements 0
  // and 1, so only index 2 onwards still shows the poison.
  EXPECT_EQ(first[0], 1.0f);
  EXPECT_TRUE(std::isnan(first[2]));  // poisoned before the call, not rewritten
  // A call that needs a larger buffer moves to a new one and poisons the old one.
  auto c = module.execute("forward", {from_blob(samples.data(), {100000})});
  ASSERT_TRUE(c.ok());
  EXPECT_NE(c->at(0).toTensor().const_data_ptr<float>(), first);
  // Reads through the old pointer after the move, so the replaced buffer must stay allocated;
  // freeing it would make this line an invalid access.
  EXPECT_TRUE(std::isnan(first[0]));
  EXPECT_EQ(c->at(0).toTensor().const_data_ptr<float>()[99999], 1.0f);
}

// Faults are matched by method name and by a call number that starts at 1. One without a call
// number hits each call to its method, which is why always fails twice. The error may be written
// as a bare name, as a name with the Error:: prefix, or as a number.
TEST_F(ModuleTest, InjectedErrorsFailTheChosenCalls) {
  Module module(WriteProgram(R"({"kind": "echo",
      "methods": {"forward": {"inputs": [{"tag": "Int"}]},
                  "always": {"inputs": []}},
      "faults": [{"method": "forward", "call": 2, "error": "Internal"},
                 {"method": "forward", "call": 4, "error": 48},
                 {"method": "always", "error": "Error::NotSupported"}]})"),
                Module::LoadMode::Mmap);
  etref::LogCapture log;
  // A failed call still uses up its number. If it did not, the third attempt would be call 2 again
  // and would fail too. The successes in between show that an injected error does not disable the
  // module.
  const std::vector<Error> expected = {Error::Ok, Error::Internal, Error::Ok,
                                       Error::DelegateInvalidCompatibility, Error::Ok};
  for (size_t i = 0; i < expected.size(); ++i) {
    auto result = module.execute("forward", EValue(int64_t(i)));
    EXPECT_EQ(result.ok() ? Error::Ok : result.error(), expected[i]) << "call " << i + 1;
  }
  EXPECT_EQ(module.execute("always").error(), Error::NotSupported);
  EXPECT_EQ(module.execute("always").error(), Error::NotSupported);
  EXPECT_TRUE(
      log.contains(LogLevel::Error, "Method forward failed on call 2 (injected Error::Internal)"));
}

// A held call runs only once its release file exists; the other calls are not held.
TEST_F(ModuleTest, HeldCallsWaitForTheirReleaseFile) {
  const fs::path release = dir_ / "release";
  Module module(WriteProgram(R"({"kind": "echo",
      "methods": {"forward": {"inputs": [{"tag": "Int"}]}},
      "faults": [{"method": "forward", "call": 2, "hold_until": ")" +
                             release.string() + R"("}]})"),
                Module::LoadMode::Mmap);
  // Call 1 returns although the release file does not exist yet, so the hold applies to the
  // numbered call alone.
  ASSERT_TRUE(module.execute("forward", EValue(int64_t(1))).ok());
  // Atomic because this thread reads it while the other thread may be writing it.
  std::atomic<bool> returned{false};
  // The main thread leaves the module alone between this point and join, so two calls never run on
  // it at the same time.
  std::thread held([&] {
    EXPECT_TRUE(module.execute("forward", EValue(int64_t(2))).ok());
    returned.store(true);
  });
  // Gives the thread time to reach the hold. If the thread starts late, the flag is simply still
  // false, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load()) << "call 2 ran before its release";
  // Creating the file is the release. The temporary stream is closed at the end of this statement,
  // and it has to come before join, which would otherwise wait for a call that cannot finish.
  std::ofstream(release).put('\n');
  held.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(module.execute("forward", EValue(int64_t(3))).ok());
}

// Each row pairs one fault with a check of the damaged outputs. The call itself must still
// succeed, since these faults change the results and not the error code. Undamaged, the outputs
// would be a Float tensor [1, 3, 4] with 12 elements and an Int.
TEST_F(ModuleTest, InjectedOutputFaultsDamageTheOutputs) {
  std::vector<float> samples(12, 1.0f);
  struct Row {
    const char* fault;
    // Returns void because the ASSERT macros used in the checks need that. A failed ASSERT leaves
    // only the lambda, not the whole test.
    std::function<void(const std::vector<EValue>&)> check;
  };
  // Leaving out the detail field selects a default: the rank drops by one, the element count drops
  // by one from 12 to 11, or the type becomes Int. Giving rank, elements or dtype selects the
  // value directly.
  const std::vector<Row> rows = {
      {R"({"method": "forward", "output": "none"})",
       [](const auto& out) { EXPECT_TRUE(out.empty()); }},
      {R"({"method": "forward", "output": "non_tensor", "index": 1})",
       [](const auto& out) {
         ASSERT_EQ(out.size(), 2u);
         EXPECT_TRUE(out[0].isTensor());
         EXPECT_TRUE(out[1].isInt());
       }},
      {R"({"method": "forward", "output": "wrong_rank"})",
       [](const auto& out) {
         const Tensor t = out[0].toTensor();
         ASSERT_EQ(t.dim(), 2);  // [1, 3, 4] merged to [1, 12]
         EXPECT_EQ(t.size(1), 12);
       }},
      {R"({"method": "forward", "output": "wrong_rank", "rank": 5})",
       [](const auto& out) { EXPECT_EQ(out[0].toTensor().dim(), 5); }},
      {R"({"method": "forward", "output": "too_few_elements"})",
       [](const auto& out) {
         // The rank stays at 3 while one element is lost. As 11 is prime, the shape can only be
         // one dimension of 11 and two of 1.
         const Tensor t = out[0].toTensor();
         EXPECT_EQ(t.dim(), 3);
         EXPECT_EQ(t.numel(), 11);
       }},
      {R"({"method": "forward", "output": "too_few_elements", "elements": 2})",
       [](const auto& out) { EXPECT_EQ(out[0].toTensor().numel(), 2); }},
      {R"({"method": "forward", "output": "wrong_dtype"})",
       [](const auto& out) {
         // Int is 4 bytes wide like Float, so all 12 elements still fit in the same memory.
         EXPECT_EQ(out[0].toTensor().scalar_type(), ScalarType::Int);
         EXPECT_EQ(out[0].toTensor().numel(), 12);
       }},
      {R"({"method": "forward", "output": "wrong_dtype", "dtype": "Double"})",
       [](const auto& out) {
         // Twelve doubles would need 96 bytes, twice what the Float output occupies, so at most 6
         // can remain.
         const Tensor t = out[0].toTensor();
         EXPECT_EQ(t.scalar_type(), ScalarType::Double);
         EXPECT_LE(t.nbytes(), 48u);  // shrunk to stay inside the 48-byte buffer
       }},
  };
  for (const Row& row : rows) {
    // The checks are lambdas in a table, so a failure message needs the fault text to show which
    // row it belongs to.
    SCOPED_TRACE(row.fault);
    // Every row writes model.pte again. The previous row's Module was destroyed at the end of its
    // iteration, so the file is not rewritten while that module has it mapped.
    Module module(WriteProgram(std::string(R"({"kind": "echo",
        "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [1, 3, 4]}, {"tag": "Int"}]}},
        "faults": [)") + row.fault +
                               "]}"),
                  Module::LoadMode::Mmap);
    auto result = module.execute("forward", {from_blob(samples.data(), {1, 3, 4}), EValue(1)});
    ASSERT_TRUE(result.ok());
    row.check(*result);
  }
}

// Counts belong to a program path and a method name, not to a Module object, so one call through
// each of two modules adds up to 2.
TEST_F(ModuleTest, CountsCallsPerProgramAndMethod) {
  const std::string path = WriteProgram(kEcho);
  Module one(path, Module::LoadMode::Mmap);
  Module two(path, Module::LoadMode::Mmap);
  ASSERT_TRUE(one.execute("vocab_size").ok());
  ASSERT_TRUE(two.execute("vocab_size").ok());
  etref::LogCapture quiet;
  EXPECT_FALSE(one.execute("forward").ok());  // refused input still counts as a call
  EXPECT_FALSE(one.execute("nonesuch").ok());
  EXPECT_EQ(etref::call_count(path, "vocab_size"), 2);
  // The same file spelled with an extra "." in its path finds the same count, so the lookup does
  // not depend on the spelling.
  EXPECT_EQ(etref::call_count((dir_ / "." / "model.pte").string(), "vocab_size"), 2);
  EXPECT_EQ(etref::call_count(path, "forward"), 1);
  // A name the program lacks is not counted, unlike a call to a real method whose inputs were
  // refused.
  EXPECT_EQ(etref::call_count(path, "nonesuch"), 0);
  etref::reset_records();
  EXPECT_EQ(etref::call_count(path, "vocab_size"), 0);
  // The module stays loaded across the reset, and its next call counts from zero again.
  ASSERT_TRUE(one.execute("vocab_size").ok());
  EXPECT_EQ(etref::call_count(path, "vocab_size"), 1);
}

// The scale applies to each element type and also to the plain Double input. The chosen values and
// their doubles are exact in Half and BFloat16, such as -0.25 to -0.5 and 3.0 to 6.0, so the
// results can be compared for equality.
TEST_F(ModuleTest, EchoesEveryElementTypeScaled) {
  Module module(WriteProgram(R"({"kind": "echo", "params": {"scale": 2},
      "methods": {"mixed": {"inputs": [{"dtype": "Half", "sizes": [2]},
                                       {"dtype": "BFloat16", "sizes": [2]},
                                       {"dtype": "Long", "sizes": [2]},
                                       {"tag": "Double"}]}}})"),
                Module::LoadMode::Mmap);
  std::vector<executorch::aten::Half> halves = {1.5f, -0.25f};
  std::vector<executorch::aten::BFloat16> bf16 = {3.0f, 0.5f};
  std::vector<int64_t> longs = {7, -8};
  auto result =
      module.execute("mixed", {from_blob(halves.data(), {2}, ScalarType::Half),
                               from_blob(bf16.data(), {2}, ScalarType::BFloat16),
                               from_blob(longs.data(), {2}, ScalarType::Long), EValue(0.75)});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->size(), 4u);
  EXPECT_EQ(
      static_cast<float>(result->at(0).toTensor().const_data_ptr<executorch::aten::Half>()[1]),
      -0.5f);
  EXPECT_EQ(
      static_cast<float>(result->at(1).toTensor().const_data_ptr<executorch::aten::BFloat16>()[0]),
      6.0f);
  EXPECT_EQ(result->at(2).toTensor().const_data_ptr<int64_t>()[1], -16);
  EXPECT_EQ(result->at(3).toDouble(), 1.5);
}

// Uses TEST without the fixture, as it looks only at the registry and needs neither files nor
// records.
TEST(ProgramRegistry, KindsRegisterAtStartupOnce) {
  const std::vector<std::string> kinds = etref::registered_program_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "echo"), kinds.end());
  EXPECT_NE(etref::find_program_kind("echo"), nullptr);
  EXPECT_EQ(etref::find_program_kind("nonesuch"), nullptr);
  // A name that is taken is refused. The null factory makes a replacement visible: had it been
  // stored, the next check would find null.
  EXPECT_FALSE(etref::register_program_kind("echo", nullptr));
  EXPECT_NE(*etref::find_program_kind("echo"), nullptr);
}

}  // namespace
