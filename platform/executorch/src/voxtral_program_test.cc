/*
 * Runs two small programs, written to disk from JSON, through the ExecuTorch Module API and checks
 * their numeric answers. The first test drives encoder, token embedding and decoder as a streaming
 * loop, where each step adds audio and embedding and feeds back the previous answer. Its
 * expectations share one module's state, so their order matters. The second test checks a
 * stateless averaging of samples into frames.
 */
#include "etref/voxtral_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "executorch/extension/module/module.h"
#include "executorch/extension/tensor/tensor.h"
#include "test_program_dir.h"

namespace {

using executorch::aten::ScalarType;
using executorch::extension::from_blob;
using executorch::extension::Module;
using executorch::runtime::Error;
using executorch::runtime::EValue;

constexpr const char* kModel = R"({"kind": "voxtral_realtime",
  "constants": {"vocab_size": 300, "dim": 16, "delay_tokens": 1},
  "methods": {
    "encode_audio_chunk": {"inputs": [{"dtype": "Float", "sizes": [1, 4, 8]},
                                      {"dtype": "Long", "sizes": [4]}]},
    "token_embedding": {"inputs": [{"dtype": "Long", "sizes": [1, 1]}]},
    "text_decoder": {"inputs": [{"dtype": "Float", "sizes": [1, 1, 16]},
                                {"dtype": "Long", "sizes": [1]}]}}})";

// The model: encoder positions continue or restart at 0; the decoder's position continues and
// its fed-back token is the one it answered last; it answers the symbol one step late.
TEST(VoxtralProgram, ChecksPositionsAndFedBackTokens) {
  etref::testing::ProgramDir files;
  Module module(files.WriteProgram(kModel), Module::LoadMode::Mmap);
  ASSERT_EQ(module.load(), Error::Ok);
  etref::LogCapture quiet;

  std::vector<float> mel(4 * 8, 77.0f / 256.0f);  // symbol 77 in every bin and frame
  // Encodes four frames at positions `first` to `first` + 3. An empty vector means the call was
  // refused; otherwise the 16 floats are copied out, so a result stays usable after later encodes.
  auto encode = [&](int64_t first) {
    std::vector<int64_t> positions = {first, first + 1, first + 2, first + 3};
    auto out = module.execute("encode_audio_chunk",
                              {EValue(from_blob(mel.data(), {1, 4, 8})),
                               EValue(from_blob(positions.data(), {4}, ScalarType::Long))});
    return out.ok() ? std::vector<float>(out->at(0).toTensor().const_data_ptr<float>(),
                                         out->at(0).toTensor().const_data_ptr<float>() + 16)
                    : std::vector<float>();
  };
  // Decodes (audio + embedding of `fed`) at `position`; -1 when the call fails.
  auto decode = [&](const std::vector<float>& audio, int64_t fed, int64_t position) -> int64_t {
    // from_blob wraps memory without copying it, so the parameter `fed` itself backs the tensor
    // and must live until execute returns.
    auto token =
        module.execute("token_embedding", EValue(from_blob(&fed, {1, 1}, ScalarType::Long)));
    if (!token.ok()) return -1;
    std::vector<float> input(16);
    for (int i = 0; i < 16; ++i) {
      input[i] = audio[i] + token->at(0).toTensor().const_data_ptr<float>()[i];
    }
    auto logits =
        module.execute("text_decoder", {EValue(from_blob(input.data(), {1, 1, 16})),
                                        EValue(from_blob(&position, {1}, ScalarType::Long))});
    if (!logits.ok()) return -1;
    const float* row = logits->at(0).toTensor().const_data_ptr<float>();
    // The answer is the index of the largest of the 300 logits, matching vocab_size in kModel; on
    // a tie the lowest index wins.
    return std::max_element(row, row + 300) - row;
  };

  const std::vector<float> first = encode(0);
  ASSERT_EQ(first.size(), 16u);
  EXPECT_EQ(decode(first, 1, 0), 3);       // before the delay: the pad token
  EXPECT_EQ(decode(encode(4), 3, 1), 77);  // the first step's symbol, one step late
  EXPECT_TRUE(encode(4).empty()) << "positions 4 to 7 again";
  EXPECT_TRUE(encode(12).empty()) << "positions skipping 8 to 11";
  // encode(8) must still succeed here: the two refused calls above may not move the encoder on
  // from position 8.
  EXPECT_EQ(decode(encode(8), 3, 2), -1) << "fed back the pad, not the 77 answered last";
  EXPECT_EQ(decode(first, 77, 3), -1) << "position 3 instead of 2";
  // The same step with the right token and position now works, so the two refused decodes left the
  // decoder waiting at position 2 for token 77.
  EXPECT_EQ(decode(first, 77, 2), 77);
  EXPECT_EQ(decode(encode(0), 1, 0), 3) << "position 0 starts a new sequence";
}

TEST(VoxtralProgram, PreprocessorAveragesEachHopIntoEveryBin) {
  etref::testing::ProgramDir files;
  Module module(files.WriteProgram(R"({"kind": "voxtral_preprocessor",
      "methods": {"forward": {"inputs": [{"dtype": "Float", "sizes": [4000]}]}},
      "params": {"bins": 3, "hop": 4}})"),
                Module::LoadMode::Mmap);
  std::vector<float> samples = {1, 2, 3, 4, 10, 10, 10, 10, 5};  // the last one fills no hop
  auto out = module.execute("forward", EValue(from_blob(samples.data(), {9})));
  ASSERT_TRUE(out.ok());
  // Nine samples with hop 4 give two frames: (1+2+3+4)/4 = 2.5 and 40/4 = 10. Values lie bin by
  // bin, so frame f of bin b is at v[b * 2 + f].
  const auto mel = out->at(0).toTensor();
  ASSERT_EQ(mel.dim(), 3);
  EXPECT_EQ(mel.size(1), 3);
  EXPECT_EQ(mel.size(2), 2);
  const float* v = mel.const_data_ptr<float>();
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(v[b * 2], 2.5f);
    EXPECT_EQ(v[b * 2 + 1], 10.0f);
  }
}

}  // namespace
