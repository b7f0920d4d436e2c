#pragma once

// Goldens and fixtures of the speech-model tests (made by scripts/make_model_goldens).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "loader.h"
#include "tensor/tensor.h"
#include "tensor/weight_store.h"

namespace talvo::testing {

inline const std::string kModelData = "src/testdata/model/";

// The tiny checkpoint's configuration and its weights (a fresh store, no read marks).
inline TTSConfig TinyConfig() {
  std::ifstream in(kModelData + "tiny_config.json");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto c = ParseTTSConfig(text);
  EXPECT_TRUE(c.has_value()) << c.error().Display();
  return *c;
}
inline tensor::WeightView TinyRoot() {
  auto store = loader::load_weights(kModelData + "tiny.safetensors");
  EXPECT_TRUE(store.has_value()) << store.error().to_string();
  return tensor::WeightView(*store);
}

// The golden tensors by name, read as stored.
class Goldens {
 public:
  Goldens() {
    const std::string paths[] = {kModelData + "goldens.safetensors"};
    auto s = tensor::WeightStore::OpenSafetensors(paths, nullptr);
    EXPECT_TRUE(s.has_value()) << s.error().Display();
    if (s) store_ = *s;
  }
  tensor::Tensor get(const std::string& name) const {
    auto shape = store_->shape(name);
    EXPECT_TRUE(shape.has_value()) << name;
    auto t = store_->get(name, *shape);
    EXPECT_TRUE(t.has_value()) << name;
    return *t;
  }

 private:
  std::shared_ptr<tensor::WeightStore> store_;
};

// Asserts equal shapes and |a − b| ≤ atol + rtol·|b| elementwise; reports the worst element.
inline void ExpectClose(const tensor::Tensor& a, const tensor::Tensor& b, float atol,
                        float rtol = 0.0f, const std::string& what = "") {
  ASSERT_EQ(a.dims(), b.dims()) << what;
  auto va = a.to_vec();
  auto vb = b.to_vec();
  ASSERT_TRUE(va && vb);
  std::size_t worst = 0;
  float worst_excess = -1;
  for (std::size_t i = 0; i < va->size(); ++i) {
    const float excess = std::fabs((*va)[i] - (*vb)[i]) - (atol + rtol * std::fabs((*vb)[i]));
    if (!(excess <= worst_excess)) {
      worst_excess = excess;
      worst = i;
    }
  }
  if (!va->empty()) {
    EXPECT_LE(worst_excess, 0.0f) << what << ": element " << worst << " is " << (*va)[worst]
                                  << ", expected " << (*vb)[worst];
  }
}

// Writes a safetensors file of f32 tensors {name, dims}, in the order given; value i of each is
// 0.001 · (i mod 1000).
inline void WriteF32Safetensors(const std::string& path,
                                const std::vector<std::pair<std::string, tensor::Dims>>& tensors) {
  std::string header = "{";
  std::string data;
  for (const auto& [name, dims] : tensors) {
    std::size_t n = 1;
    std::string shape;
    for (std::size_t d : dims) {
      n *= d;
      shape += (shape.empty() ? "" : ",") + std::to_string(d);
    }
    const std::size_t begin = data.size();
    for (std::size_t i = 0; i < n; ++i) {
      const float v = 0.001f * static_cast<float>(i % 1000);
      data.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    if (header.size() > 1) header += ",";
    header += "\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + shape + "],\"data_offsets\":[" +
              std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
  }
  header += "}";
  const std::uint64_t len = header.size();
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(&len), 8);
  out << header << data;
}

// The weights of the "true width" goldens: w[i] = sin(0.37·i + 0.1)·scale in double.
inline tensor::Tensor Formula(const tensor::Dims& dims, double scale) {
  std::size_t n = 1;
  for (auto d : dims) n *= d;
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(std::sin(0.37 * i + 0.1) * scale);
  return *tensor::Tensor::from_vec(v, dims);
}

}  // namespace talvo::testing
