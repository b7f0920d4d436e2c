// The scripted Silero program: probability from the audio, and the carry checks that catch a
// caller that loses its context or state.
#include "etref/silero_vad_program.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "test_program_dir.h"

namespace etref::silero {
namespace {

using executorch::aten::ScalarType;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::runtime::Error;
using executorch::runtime::EValue;

constexpr const char* kProgram = R"({"kind": "silero_vad",
  "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [1, 576]},
                                     {"dtype": "Float", "sizes": [2, 1, 128]}]}},
  "constants": {"sample_rate": 16000}, "params": {"scale": 2.0}})";

struct Caller {
  testing::ProgramDir dir;
  Module module{dir.WriteProgram(kProgram)};
  std::array<float, 576> frame{};
  std::array<float, 256> state{};

  // Runs one frame of `value` with the context and state as they are, then carries them.
  executorch::runtime::Result<float> Call(float value) {
    std::fill(frame.begin() + 64, frame.end(), value);
    auto out = module.forward({EValue(from_blob(frame.data(), {1, 576}, ScalarType::Float)),
                               EValue(from_blob(state.data(), {2, 1, 128}, ScalarType::Float))});
    if (!out.ok()) return out.error();
    const float p = (*out)[0].toTensor().const_data_ptr<float>()[0];
    const float* next = (*out)[1].toTensor().const_data_ptr<float>();
    std::copy(next, next + 256, state.begin());
    std::copy(frame.end() - 64, frame.end(), frame.begin());
    return p;
  }
};

TEST(SileroVadProgram, ProbabilityFollowsTheLevel) {
  Caller c;
  EXPECT_EQ(*c.Call(0.0f), 0.0f);
  EXPECT_FLOAT_EQ(*c.Call(0.25f), 0.5f);  // rms 0.25, scale 2
  EXPECT_EQ(*c.Call(-0.9f), 1.0f);        // capped
}

TEST(SileroVadProgram, FailsWhenContextOrStateIsNotCarried) {
  {
    Caller c;
    ASSERT_TRUE(c.Call(0.5f).ok());
    c.state.fill(0.0f);  // state reset, context kept
    EXPECT_EQ(c.Call(0.5f).error(), Error::InvalidArgument);
  }
  {
    Caller c;
    ASSERT_TRUE(c.Call(0.5f).ok());
    c.frame[3] += 1.0f;  // context changed
    EXPECT_EQ(c.Call(0.5f).error(), Error::InvalidArgument);
  }
  {
    Caller c;
    ASSERT_TRUE(c.Call(0.5f).ok());
    std::fill(c.frame.begin(), c.frame.begin() + 64, 0.0f);  // context reset, state kept
    EXPECT_EQ(c.Call(0.5f).error(), Error::InvalidArgument);
  }
  {
    Caller c;
    ASSERT_TRUE(c.Call(0.5f).ok());
    c.state.fill(0.0f);
    std::fill(c.frame.begin(), c.frame.begin() + 64, 0.0f);  // a full reset starts over
    EXPECT_TRUE(c.Call(0.5f).ok());
    EXPECT_TRUE(c.Call(0.1f).ok());
  }
}

}  // namespace
}  // namespace etref::silero
