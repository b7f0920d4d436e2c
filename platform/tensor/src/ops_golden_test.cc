// Every operation against PyTorch outputs (testdata/op_goldens.txt, made by
// scripts/make_op_goldens), with both the vector and the scalar kernels, at 1 and 8 threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gemm.h"
#include "tensor/nn.h"
#include "tensor/ops.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// One recorded case: op selects the call in RunOp, params stay as text until that call needs them,
// and inputs maps a role such as "x" or "bias" to its shape and flat values.
struct Golden {
  std::string name;
  std::string op;
  std::map<std::string, std::string> params;
  std::map<std::string, std::pair<Dims, std::vector<float>>> inputs;
  Dims out_dims;
  std::vector<float> out;
};

// Turns "2,3" into {2,3}; a lone "-" stands for the empty shape of a scalar.
Dims ParseDims(const std::string& text) {
  Dims dims;
  if (text == "-") return dims;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ',')) dims.push_back(std::stoul(part));
  return dims;
}

// Takes everything left on the line. Words go through strtof because it accepts "inf" and "nan",
// which extracting a float directly from a stream does not.
std::vector<float> ParseValues(std::istream& in) {
  std::vector<float> v;
  std::string word;
  while (in >> word) v.push_back(std::strtof(word.c_str(), nullptr));
  return v;
}

// Each line starts with a tag, and a "case" line has to come first because the other tags fill in
// cases.back(). Unknown tags are skipped. A file that cannot be opened gives an empty list, which
// the size check in the test catches.
std::vector<Golden> LoadGoldens() {
  std::ifstream file("testdata/op_goldens.txt");
  std::vector<Golden> cases;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "case") {
      cases.emplace_back();
      in >> cases.back().name;
    } else if (tag == "op") {
      in >> cases.back().op;
    } else if (tag == "param") {
      std::string k, v;
      in >> k >> v;
      cases.back().params[k] = v;
    } else if (tag == "in") {
      std::string role, dims;
      in >> role >> dims;
      cases.back().inputs[role] = {ParseDims(dims), ParseValues(in)};
    } else if (tag == "out") {
      std::string dims;
      in >> dims;
      cases.back().out_dims = ParseDims(dims);
      cases.back().out = ParseValues(in);
    }
  }
  return cases;
}

Tensor Input(const Golden& g, const std::string& role, DType dtype = DType::kF32) {
  const auto& [dims, values] = g.inputs.at(role);
  return Tensor::from_vec(values, dims, dtype).value();
}

// Separates an absent role from a present one, so the same op can be recorded with and without a
// bias.
std::optional<Tensor> OptionalInput(const Golden& g, const std::string& role) {
  if (!g.inputs.count(role)) return std::nullopt;
  return Input(g, role);
}

std::size_t Param(const Golden& g, const std::string& key) { return std::stoul(g.params.at(key)); }
float FParam(const Golden& g, const std::string& key) { return std::stof(g.params.at(key)); }

// Maps the recorded op name to a library call. An unrecognised name returns an error, so a new
// golden without a branch here fails its case instead of being passed over.
Result<Tensor> RunOp(const Golden& g) {
  const std::string& op = g.op;
  if (op == "add") return add(Input(g, "a"), Input(g, "b"));
  if (op == "sub") return sub(Input(g, "a"), Input(g, "b"));
  if (op == "mul") return mul(Input(g, "a"), Input(g, "b"));
  if (op == "add_bf16") return add(Input(g, "a", DType::kBF16), Input(g, "b", DType::kBF16));
  if (op == "mul_bf16") return mul(Input(g, "a", DType::kBF16), Input(g, "b", DType::kBF16));
  if (op == "to_bf16") return Input(g, "x").to_dtype(DType::kBF16);
  if (op == "affine") return affine(Input(g, "x"), FParam(g, "mul"), FParam(g, "add"));
  if (op == "sqr") return sqr(Input(g, "x"));
  if (op == "rsqrt") return rsqrt(Input(g, "x"));
  if (op == "cos") return cos(Input(g, "x"));
  if (op == "sin") return sin(Input(g, "x"));
  if (op == "sigmoid") return sigmoid(Input(g, "x"));
  if (op == "silu") return silu(Input(g, "x"));
  if (op == "elu") return elu(Input(g, "x"), FParam(g, "alpha"));
  if (op == "gelu_erf") return gelu_erf(Input(g, "x"));
  if (op == "gelu_tanh") return gelu_tanh(Input(g, "x"));
  if (op == "sum_keepdim") {
    std::vector<std::size_t> axes;
    // Axes use the same notation as shapes, so "0,2" means axes 0 and 2.
    for (std::size_t a : ParseDims(g.params.at("axes"))) axes.push_back(a);
    return sum_keepdim(Input(g, "x"), axes);
  }
  if (op == "softmax_last_dim") return softmax_last_dim(Input(g, "x"));
  if (op == "matmul") {
    // The transposed view has contiguous columns rather than rows, which sends matmul through its
    // uncopied column layout.
    if (g.inputs.count("bt")) return matmul(Input(g, "a"), Input(g, "bt").transpose(1, 2).value());
    return matmul(Input(g, "a"), Input(g, "b"));
  }
  if (op == "linear") return linear(Input(g, "x"), Input(g, "w"), OptionalInput(g, "bias"));
  if (op == "layer_norm")
    return layer_norm(Input(g, "x"), Input(g, "w"), Input(g, "b"), FParam(g, "eps"));
  if (op == "rope_i") return rope_i(Input(g, "x"), Input(g, "cos"), Input(g, "sin"));
  if (op == "sdpa_step") {
    // Keys and values as the first P positions of larger cache buffers, read in place.
    auto cache = [&](const std::string& role) {
      Tensor t = Input(g, role);
      Dims dims = t.dims();
      const std::size_t p = dims[1];
      dims[1] += 5;
      // The five positions after the real ones hold 7, so a kernel that reads past p or ignores
      // the view's strides would change the result. With p = 3 the buffer is 8 long and positions
      // 3 to 7 are filler.
      Tensor buffer = Tensor::full(7.0f, dims).value();
      EXPECT_TRUE(buffer.slice_set(t, 1, 0).has_value());
      return buffer.narrow(1, 0, p).value();
    };
    return sdpa_step(Input(g, "q"), cache("k"), cache("v"), FParam(g, "scale"));
  }
  if (op == "conv1d")
    return conv1d(Input(g, "x"), Input(g, "w"), OptionalInput(g, "bias"),
                  {Param(g, "stride"), Param(g, "dilation"), Param(g, "groups")});
  if (op == "conv_transpose1d")
    return conv_transpose1d(Input(g, "x"), Input(g, "w"), OptionalInput(g, "bias"),
                            {Param(g, "stride"), Param(g, "groups")});
  return base::Unexpected(Error::Msg("unknown op " + op));
}

class OpsGolden : public ::testing::TestWithParam<kernels::Isa> {
 protected:
  // The kernel choice and thread count belong to no fixture object, so they are set back here to
  // keep one parameter's run from leaking into the next test.
  void TearDown() override {
    kernels::SetIsaForTesting(kernels::Isa::kAvx512);
    set_num_threads(8);
  }
};

TEST_P(OpsGolden, MatchPyTorch) {
  kernels::SetIsaForTesting(GetParam());
  const std::vector<Golden> cases = LoadGoldens();
  ASSERT_GT(cases.size(), 80u) << "testdata/op_goldens.txt missing or short";
  for (const Golden& g : cases) {
    SCOPED_TRACE(g.name);
    // Ops with bf16 in their name must match exactly; the others get a tolerance.
    const bool exact = g.op.find("bf16") != std::string::npos;
    std::vector<float> first;
    // The single-thread run has to come first, because it fills the reference for the 8-thread
    // run.
    for (std::size_t threads : {1, 8}) {
      set_num_threads(threads);
      auto out = RunOp(g);
      ASSERT_TRUE(out.has_value()) << out.error().Display();
      EXPECT_EQ(out->dims(), g.out_dims);
      std::vector<float> got = out->to_vec().value();
      ASSERT_EQ(got.size(), g.out.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        const float want = g.out[i];
        // The absolute part covers values near zero and the relative part grows with size: want =
        // 0 allows 2e-5, want = 10 allows about 2.02e-3.
        const float tol = exact ? 0.0f : 2e-5f + 2e-4f * std::fabs(want);
        // An infinite want would make the tolerance infinite too and let a finite result pass, so
        // infinities are compared for equality.
        if (std::isinf(want)) {
          EXPECT_EQ(got[i], want) << "element " << i;
        } else {
          ASSERT_NEAR(got[i], want, tol) << "element " << i << " at " << threads << " threads";
        }
      }
      if (threads == 1) {
        first = got;
      } else {
        // Compares bits, which is stricter than the tolerance above: splitting work over threads
        // may not change even the last digit. The empty check avoids handing memcmp a null
        // pointer.
        EXPECT_TRUE(got.empty() ||
                    std::memcmp(first.data(), got.data(), got.size() * sizeof(float)) == 0)
            << "results differ between 1 and 8 threads";
      }
    }
  }
}

// Runs the whole golden set once per kernel. The lambda supplies the test name suffix, so a
// failure reads as MatchPyTorch/Avx2 rather than a bare index.
INSTANTIATE_TEST_SUITE_P(Kernels, OpsGolden,
                         ::testing::Values(kernels::Isa::kAvx512, kernels::Isa::kAvx2,
                                           kernels::Isa::kScalar),
                         [](const auto& info) {
                           switch (info.param) {
                             case kernels::Isa::kAvx512:
                               return "Avx512";
                             case kernels::Isa::kAvx2:
                               return "Avx2";
                             default:
                               return "Scalar";
                           }
                         });

}  // namespace
}  // namespace tensor
