#pragma once

// Helpers for the Voxtral Realtime tests: program files of the scripted streaming model and its
// preprocessor (defaults as in testdata/voxtral/bundle), audio whose every 80 ms step holds one
// symbol, the symbols that spell a text through the tiny Tekken vocabulary, and scratch model
// directories.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet_test_util.h"

namespace vocarin::testing::voxtral {

inline const std::filesystem::path kVoxtralTestdata =
    std::filesystem::path(VOCARIN_TESTDATA) / "voxtral";
inline const std::filesystem::path kTekken = kVoxtralTestdata / "bundle" / "tekken.json";

constexpr int64_t kStep = 1280;  // samples per step
constexpr int64_t kDelay = 6;    // delay_tokens
constexpr int64_t kDim = 16;
constexpr int64_t kVocab = 266;   // the tiny Tekken vocabulary
constexpr int64_t kPadToken = 3;  // "[INST]": what the model says for silence and before its delay
constexpr int64_t kEnd = -1;      // the symbol the model answers with the end token

struct ModelOptions {
  std::string model_dtype = "Float";
  nlohmann::json params = nlohmann::json::object();     // logits_dtype, logits_rank, ...
  nlohmann::json constants = nlohmann::json::object();  // merged over the defaults; null erases
  nlohmann::json faults = nlohmann::json::array();
};

inline std::string ModelText(const ModelOptions& o = {}) {
  nlohmann::json constants = {{"max_seq_len", 4096},
                              {"vocab_size", kVocab},
                              {"dim", kDim},
                              {"streaming", 1},
                              {"num_mel_bins", 16},
                              {"chunk_mel_len", 8},
                              {"max_enc_len", 750},
                              {"enc_dim", 1280},
                              {"conv1_pad", 2},
                              {"conv2_pad", 2},
                              {"step_samples", kStep},
                              {"stft_left_overlap", 320},
                              {"stft_right_lookahead", 40},
                              {"mel_skip_frames", 2},
                              {"delay_tokens", kDelay},
                              {"sliding_window", 0}};
  for (const auto& [key, value] : o.constants.items()) {
    if (value.is_null()) {
      constants.erase(key);
    } else {
      constants[key] = value;
    }
  }
  auto tensor = [](const std::string& dtype, std::vector<int64_t> sizes) {
    return nlohmann::json{{"dtype", dtype}, {"sizes", sizes}};
  };
  const int64_t dim = constants.value("dim", kDim);
  nlohmann::json program = {
      {"kind", "voxtral_realtime"},
      {"constants", constants},
      {"methods",
       {{"encode_audio_chunk",
         {{"inputs", {tensor(o.model_dtype, {1, 128, 8}), tensor("Long", {4})}}}},
        {"audio_encoder", {{"inputs", {tensor(o.model_dtype, {1, 128, 30000})}}}},
        {"token_embedding", {{"inputs", {tensor("Long", {1, 1})}}}},
        {"text_decoder", {{"inputs", {tensor(o.model_dtype, {1, 1, dim}), tensor("Long", {1})}}}}}},
      {"params", o.params},
      {"faults", o.faults}};
  return "ETREF-PROGRAM 1\n" + program.dump(1) + "\n";
}

inline std::string PreprocessorText(nlohmann::json params = {{"bins", 16}, {"hop", 160}},
                                    nlohmann::json faults = nlohmann::json::array()) {
  nlohmann::json program = {
      {"kind", "voxtral_preprocessor"},
      {"methods", {{"forward", {{"inputs", {{{"dtype", "Float"}, {"sizes", {4800000}}}}}}}}},
      {"params", params},
      {"faults", faults}};
  return "ETREF-PROGRAM 1\n" + program.dump(1) + "\n";
}

// Audio of one step per symbol: every sample of a step holds symbol / 256, which the model reads
// back exactly (also through BFloat16 features).
inline std::vector<float> Steps(const std::vector<int64_t>& symbols) {
  std::vector<float> samples;
  samples.reserve(symbols.size() * kStep);
  for (int64_t symbol : symbols) {
    samples.insert(samples.end(), kStep, static_cast<float>(symbol) / 256.0f);
  }
  return samples;
}

// The symbols (token ids) that spell `text` byte by byte: byte b is token 5 + b.
inline std::vector<int64_t> Spell(std::string_view text) {
  std::vector<int64_t> symbols;
  for (unsigned char c : text) symbols.push_back(5 + c);
  return symbols;
}

inline std::vector<int64_t> Concat(std::initializer_list<std::vector<int64_t>> parts) {
  std::vector<int64_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Pieces joined, the pad token's "[INST]" left out.
inline std::string Text(const std::vector<std::string>& pieces) {
  std::string text;
  for (const std::string& piece : pieces) {
    if (piece != "[INST]") text += piece;
  }
  return text;
}

// A Voxtral model directory `name` with an et_model_config.json envelope.
inline std::filesystem::path VoxtralBundle(const ScratchDir& dir, const std::string& name,
                                           const ModelOptions& o = {},
                                           const std::string& preprocessor = PreprocessorText()) {
  dir.Write(name + "/model.pte", ModelText(o));
  dir.Write(name + "/preprocessor.pte", preprocessor);
  std::filesystem::copy_file(kTekken, dir.path() / name / "tekken.json");
  dir.Write(name + "/et_model_config.json",
            R"({"model_type": "voxtral_realtime", "model_manifest": {"artifacts": {)"
            R"("model_pte": "model.pte", "preprocessor_pte": "preprocessor.pte",)"
            R"("tokenizer": "tekken.json"}}})");
  return dir.path() / name;
}

}  // namespace vocarin::testing::voxtral
