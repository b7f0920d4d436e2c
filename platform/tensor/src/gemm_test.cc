#include "gemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tensor/nn.h"
#include "tensor/tensor.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

std::vector<float> Random(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

class FewRows : public ::testing::Test {
 protected:
  void TearDown() override {
    kernels::SetIsaForTesting(kernels::Isa::kAvx512);
    set_num_threads(8);
  }
};

// A linear layer over 1 to 4 rows (guidance runs its two branches as two rows) takes dot
// products straight from the weight; every output must be the one-row dot product's bits
// (kernels::Dot, the order a one-row product sums in), under every instruction set and at any
// thread count, and near the plain double-precision sum. The shapes cover depths with and
// without partial vector steps, weight row counts that leave every remainder of the kernels'
// row blocks, and weights of more than a MiB.
TEST_F(FewRows, EveryRowCountGivesTheOneRowBits) {
  struct Shape {
    std::size_t out, in;
  };
  const std::vector<Shape> shapes = {{1, 1},   {3, 15},   {5, 16},    {7, 17},     {9, 33},
                                     {13, 48}, {11, 100}, {64, 1024}, {300, 1030}, {301, 1024}};
  const std::vector<kernels::Isa> isas = {kernels::Isa::kScalar, kernels::Isa::kAvx2,
                                          kernels::Isa::kAvx512};
  for (const Shape& s : shapes) {
    const std::vector<float> w = Random(s.out * s.in, 1 + static_cast<unsigned>(s.in));
    const std::vector<float> x = Random(4 * s.in, 2 + static_cast<unsigned>(s.out));
    const Tensor wt = Tensor::from_vec(w, {s.out, s.in}).value();
    for (kernels::Isa isa : isas) {
      kernels::SetIsaForTesting(isa);
      for (std::size_t m = 1; m <= 4; ++m) {
        const Tensor xt =
            Tensor::from_vec(std::vector<float>(x.begin(), x.begin() + m * s.in), {m, s.in})
                .value();
        for (std::size_t threads : {1, 3, 8}) {
          set_num_threads(threads);
          const std::string what = std::to_string(s.out) + "x" + std::to_string(s.in) + ", " +
                                   std::to_string(m) + " rows, isa " +
                                   std::to_string(static_cast<int>(kernels::ActiveIsa())) + ", " +
                                   std::to_string(threads) + " threads";
          auto y = linear(xt, wt);
          ASSERT_TRUE(y.has_value()) << what;
          const std::vector<float> got = y->to_vec().value();
          for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < s.out; ++j) {
              const float* xi = x.data() + i * s.in;
              const float* wj = w.data() + j * s.in;
              const float one = kernels::Dot(xi, wj, s.in);
              const float g = got[i * s.out + j];
              ASSERT_EQ(0, std::memcmp(&g, &one, sizeof(float)))
                  << what << ", output (" << i << ", " << j << "): " << g << " vs " << one;
              double plain = 0;
              for (std::size_t p = 0; p < s.in; ++p) plain += double(xi[p]) * wj[p];
              ASSERT_NEAR(g, plain, 1e-5 * double(s.in)) << what;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tensor
