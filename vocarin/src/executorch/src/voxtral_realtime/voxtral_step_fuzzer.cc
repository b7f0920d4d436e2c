// Drives a Voxtral Realtime streaming session over scripted programs whose outputs are damaged
// as the input says (missing, of another kind, rank, dtype or length, or failing): every
// outcome must be text or a runtime error, never a read past a buffer, and the buffer must
// stay bounded by what can still be processed.
//
// Input: a fault count (0 to 3) and four bytes per fault (method, call, damage, element count),
// a dtype byte (model dtype, logits dtype and shape), a constants byte (delay, position limit),
// then pairs of bytes: a step's symbol and the size of the next chunk.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "etref/log_capture.h"
#include "fuzz_input.h"
#include "voxtral_realtime/voxtral_realtime_runner.h"

namespace fs = std::filesystem;
using vocarin::fuzzing::Check;
using vocarin::fuzzing::Reader;

namespace {

std::string Write(const fs::path& dir, const char* name, const std::string& text) {
  std::ofstream(dir / name) << text;
  return (dir / name).string();
}

nlohmann::json Tensor(const char* dtype, std::vector<int64_t> sizes) {
  return {{"dtype", dtype}, {"sizes", sizes}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const vocarin::fuzzing::ScratchFolder folder(
      "vocarin_voxtral_fuzz_", VOCARIN_TESTDATA "/voxtral/bundle/tekken.json");
  static const char* kMethods[] = {"forward", "encode_audio_chunk", "token_embedding",
                                   "text_decoder"};
  static const char* kDamage[] = {"none",        "non_tensor", "wrong_rank", "too_few_elements",
                                  "wrong_dtype", "error"};
  static const char* kFloats[] = {"Float", "Half", "BFloat16"};
  etref::LogCapture quiet;
  Reader in(data, size);

  nlohmann::json model_faults = nlohmann::json::array();
  nlohmann::json pre_faults = nlohmann::json::array();
  for (int n = in.Next() % 4; n > 0; --n) {
    const char* method = kMethods[in.Next() % 4];
    nlohmann::json fault = {{"method", method}, {"call", 1 + in.Next() % 16}};
    const char* damage = kDamage[in.Next() % 6];
    const uint8_t amount = in.Next();
    if (std::string(damage) == "error") {
      fault["error"] = "Internal";
    } else {
      fault["output"] = damage;
      if (std::string(damage) == "too_few_elements") fault["elements"] = amount;
      if (std::string(damage) == "wrong_rank") fault["rank"] = amount % 5;
    }
    (std::string(method) == "forward" ? pre_faults : model_faults).push_back(fault);
  }
  const uint8_t dtypes = in.Next();
  const char* model_dtype = dtypes & 1 ? "BFloat16" : "Float";
  const uint8_t limits = in.Next();
  const int64_t dim = 16;
  nlohmann::json model = {
      {"kind", "voxtral_realtime"},
      {"constants",
       {{"max_seq_len", 1 + limits % 32},
        {"vocab_size", 266},
        {"dim", dim},
        {"streaming", 1},
        {"num_mel_bins", 8},
        {"delay_tokens", (limits >> 5) % 8},
        {"sliding_window", 0}}},
      {"methods",
       {{"encode_audio_chunk",
         {{"inputs", {Tensor(model_dtype, {1, 128, 8}), Tensor("Long", {4})}}}},
        {"token_embedding", {{"inputs", {Tensor("Long", {1, 1})}}}},
        {"text_decoder", {{"inputs", {Tensor(model_dtype, {1, 1, dim}), Tensor("Long", {1})}}}}}},
      {"params",
       {{"logits_dtype", kFloats[(dtypes >> 1) % 3]},
        {"logits_rank", 2 + (dtypes >> 3) % 2},
        {"logits_rows", (dtypes >> 3) % 2 == 1 ? 1 + (dtypes >> 4) % 3 : 1}}},
      {"faults", model_faults}};
  nlohmann::json preprocessor = {
      {"kind", "voxtral_preprocessor"},
      {"methods", {{"forward", {{"inputs", {Tensor("Float", {100000})}}}}}},
      {"params", {{"bins", 8}, {"hop", 160}}},
      {"faults", pre_faults}};
  const std::string model_path =
      Write(folder.path(), "model.pte", "ETREF-PROGRAM 1\n" + model.dump());
  const std::string pre_path =
      Write(folder.path(), "preprocessor.pte", "ETREF-PROGRAM 1\n" + preprocessor.dump());

  std::unique_ptr<voxtral_realtime::VoxtralRealtimeRunner> runner;
  try {
    runner = std::make_unique<voxtral_realtime::VoxtralRealtimeRunner>(
        model_path, (folder.path() / "tekken.json").string(), pre_path, "", (dtypes & 0x80) != 0);
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::unique_ptr<voxtral_realtime::StreamingSession> session;
  size_t text_bytes = 0;
  try {
    session = runner->create_streaming_session(
        {}, [&](const std::string& piece) { text_bytes += piece.size(); });
  } catch (const std::runtime_error&) {
    return 0;
  }
  std::vector<float> chunk;
  for (int steps = 0; !in.Done() && steps < 64; ++steps) {
    const float level = static_cast<float>(static_cast<int8_t>(in.Next())) / 256.0f;
    chunk.assign(1 + in.Next() * 16, level);
    try {
      session->feed_audio(chunk.data(), static_cast<int64_t>(chunk.size()));
    } catch (const std::runtime_error&) {
    }
    // Left context, unprocessed samples of less than one step and its look-ahead, the chunk.
    Check(session->buffered_samples() <= 320 + 1280 + 40 + chunk.size());
  }
  try {
    session->flush();
  } catch (const std::runtime_error&) {
  }
  Check(text_bytes <= 64 * 1024);
  return 0;
}
