// Drives windowed steps and an offline transcription over a reference program whose outputs
// are damaged as the input says (missing, of another kind, rank or dtype, too short) and whose
// audio carries the input's symbols: every outcome must be a result, never a read past a
// buffer, and a successful step must hand back a state of the model's sizes.
//
// Input: a fault count (0 to 3) and five bytes per fault (method, call, damage, output index,
// element count), then dtype, encoder-length, window and state bytes, then one symbol per
// encoder frame.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;
using vocarin::fuzzing::Check;
using vocarin::fuzzing::Reader;

namespace {

std::string Program(Reader& in) {
  static const char* kMethods[] = {"preprocessor", "encoder", "decoder_step", "joint"};
  static const char* kDamage[] = {"none", "non_tensor", "wrong_rank", "too_few_elements",
                                  "wrong_dtype"};
  nlohmann::json faults = nlohmann::json::array();
  for (int n = in.Next() % 4; n > 0; --n) {
    nlohmann::json fault = {{"method", kMethods[in.Next() % 4]}};
    if (const int call = in.Next() % 8; call > 0) fault["call"] = call;
    const int damage = in.Next() % 6;
    if (damage == 5) {
      fault["error"] = "Internal";
    } else {
      fault["output"] = kDamage[damage];
    }
    fault["index"] = in.Next() % 3;
    if (damage == 3) fault["elements"] = in.Next() % 12;
    faults.push_back(fault);
  }
  const char* joint = in.Next() % 2 ? "BFloat16" : "Float";
  const char* state = in.Next() % 2 ? "BFloat16" : "Float";
  auto tensor = [](const char* dtype, std::vector<int> sizes) {
    return nlohmann::json{{"dtype", dtype}, {"sizes", sizes}};
  };
  const nlohmann::json program = {
      {"kind", "parakeet_tdt"},
      {"constants",
       {{"num_rnn_layers", 2},
        {"pred_hidden", 3},
        {"vocab_size", 120},
        {"blank_id", 120},
        {"sample_rate", 16000},
        {"window_stride", 0.01},
        {"encoder_subsampling_factor", 8}}},
      {"methods",
       {{"preprocessor", {{"inputs", {tensor("Float", {160000}), tensor("Long", {1})}}}},
        {"encoder", {{"inputs", {tensor("Float", {1, 1, 1000}), tensor("Long", {1})}}}},
        {"decoder_step",
         {{"inputs",
           {tensor("Long", {1, 1}), tensor(state, {2, 1, 3}), tensor(state, {2, 1, 3})}}}},
        {"joint", {{"inputs", {tensor(joint, {1, 1, 4}), tensor(joint, {1, 1, 4})}}}}}},
      {"params", {{"encoder_len_offset", static_cast<int>(in.Next() % 5) - 2}}},
      {"faults", faults}};
  return "ETREF-PROGRAM 1\n" + program.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vocarin::fuzzing::ScratchFolder folder("vocarin_step_fuzz_",
                                                      VOCARIN_PARAKEET_TESTDATA "/tokenizer.model");
  Reader in(data, size);
  {
    std::ofstream out(folder.path() / "model.pte", std::ios::binary | std::ios::trunc);
    out << Program(in);
  }
  vocarin::ParakeetStepInput step;
  step.sample_rate_hz = 16000;
  step.left_context_frames = in.Next() % 8;
  step.decode_frames = static_cast<int>(in.Next() % 16) - 1;
  step.lookahead_frames = in.Next() % 8;
  step.max_symbols_per_step = in.Next() % 4;
  const bool carry = in.Next() % 2;
  std::vector<float> audio;
  while (!in.Done() && audio.size() < 100 * 1280) {
    const float level = static_cast<float>(static_cast<int>(in.Next() % 130) - 5) / 1000.0f;
    audio.insert(audio.end(), 1280, level);
  }
  audio.resize(audio.size() + in.Next() % 7, 0.0f);

  vocarin::ExecuTorchEngine engine;
  const vocarin::Result loaded = engine.load({folder.path().string(), ""});
  if (loaded.code != 0) {
    Check(loaded.message.rfind("ExecuTorch model load failed: ", 0) == 0);
    Check(engine.getParakeetModelMetadata().first.code == 1);
    return 0;
  }
  step.data = audio.data();
  step.sample_count = audio.size();
  for (int round = 0; round < (carry ? 2 : 1); ++round) {
    vocarin::ParakeetStepResult r = engine.parakeetTranscribeStep(step);
    if (r.result.code != 0) {
      Check(r.result.message.rfind("Parakeet transcribe step failed: ", 0) == 0);
      Check(!r.state_out && r.tokens.empty() && r.text.empty());
      break;
    }
    Check(r.state_out.has_value());
    Check(r.state_out->h.size() == r.state_out->c.size());
    for (const vocarin::ParakeetToken& t : r.tokens) Check(t.duration >= 0 && t.duration <= 4);
    step.state_in = std::move(r.state_out);
  }
  int segments = 0;
  const vocarin::Result offline = engine.transcribe(
      vocarin::NonOwningPCMAudioData{audio.data(), audio.size(), 16000}, {},
      [&](vocarin::InternalTranscribedSegment) { ++segments; }, nullptr);
  Check(offline.code == 0 || offline.code == 1);
  return 0;
}
