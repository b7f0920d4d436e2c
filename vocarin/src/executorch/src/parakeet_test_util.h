#pragma once

// Helpers for the Parakeet runtime tests: program files of the scripted reference program,
// audio built from runs of symbols together with the tokens that audio must decode to, the
// decoder state the program's formula gives, and scratch model directories.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "etref/parakeet_program.h"
#include "executorch/runtime/core/portable_type/bfloat16.h"
#include "parakeet_records.h"

namespace vocarin::testing {

inline const std::filesystem::path kParakeetTestdata =
    std::filesystem::path(VOCARIN_TESTDATA) / "parakeet";

constexpr int64_t kFrameSamples = 1280;  // hop 160 (0.01 s at 16 kHz) x subsampling 8
constexpr int64_t kVocab = 120;          // the fixture tokenizer's vocabulary
constexpr int64_t kBlank = 120;
constexpr int64_t kLayers = 2;
constexpr int64_t kHidden = 8;
constexpr int64_t kProjDim = 8;

// What the program file declares; the defaults match the fixture bundle.
struct ProgramOptions {
  std::string joint_dtype = "Float";
  std::string state_dtype = "Float";
  std::vector<int64_t> state_sizes = {kLayers, 1, kHidden};  // declared h and c
  nlohmann::json params = nlohmann::json::object();
  nlohmann::json constants = nlohmann::json::object();  // merged over the defaults
  nlohmann::json faults = nlohmann::json::array();
  int64_t max_samples = 4800000;
  bool requires_data = false;                  // a data file must be given
  std::vector<std::string> drop_methods = {};  // methods the program leaves out
};

inline std::string ProgramText(const ProgramOptions& o = {}) {
  nlohmann::json constants = {{"num_rnn_layers", kLayers},      {"pred_hidden", kHidden},
                              {"vocab_size", kVocab},           {"blank_id", kBlank},
                              {"sample_rate", 16000},           {"window_stride", 0.01},
                              {"encoder_subsampling_factor", 8}};
  for (const auto& [key, value] : o.constants.items()) {
    if (value.is_null()) {
      constants.erase(key);
    } else {
      constants[key] = value;
    }
  }
  nlohmann::json params = {{"proj_dim", kProjDim}};
  params.update(o.params);
  auto tensor = [](const std::string& dtype, std::vector<int64_t> sizes) {
    return nlohmann::json{{"dtype", dtype}, {"sizes", sizes}};
  };
  nlohmann::json program = {
      {"kind", "parakeet_tdt"},
      {"constants", constants},
      {"methods",
       {{"preprocessor", {{"inputs", {tensor("Float", {o.max_samples}), tensor("Long", {1})}}}},
        {"encoder",
         {{"inputs", {tensor("Float", {1, 1, o.max_samples / 160}), tensor("Long", {1})}}}},
        {"decoder_step",
         {{"inputs",
           {tensor("Long", {1, 1}), tensor(o.state_dtype, o.state_sizes),
            tensor(o.state_dtype, o.state_sizes)}}}},
        {"joint",
         {{"inputs",
           {tensor(o.joint_dtype, {1, 1, kProjDim}), tensor(o.joint_dtype, {1, 1, kProjDim})}}}}}},
      {"params", params},
      {"faults", o.faults},
      {"requires_data", o.requires_data}};
  for (const std::string& name : o.drop_methods) program["methods"].erase(name);
  return "ETREF-PROGRAM 1\n" + program.dump(1) + "\n";
}

// A scratch folder removed when the test ends.
class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::path(::testing::TempDir()) /
              ("vocarin_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& content) const {
    const std::filesystem::path file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }

  // A model directory `name` in the older layout: one program and tokenizer.model.
  std::filesystem::path LegacyModel(const std::string& name, const ProgramOptions& o = {}) const {
    Write(name + "/model.pte", ProgramText(o));
    std::filesystem::copy_file(kParakeetTestdata / "tokenizer.model",
                               path_ / name / "tokenizer.model");
    return path_ / name;
  }

  // A model directory `name` with an et_model_config.json envelope.
  std::filesystem::path BundleModel(const std::string& name, const ProgramOptions& o = {}) const {
    Write(name + "/programs/tdt.pte", ProgramText(o));
    std::filesystem::create_directories(path_ / name / "tok");
    std::filesystem::copy_file(kParakeetTestdata / "tokenizer.model",
                               path_ / name / "tok" / "spm.model");
    Write(name + "/et_model_config.json",
          R"({"model_type": "parakeet_tdt", "model_manifest": {"artifacts": {)"
          R"("model_pte": "programs/tdt.pte", "tokenizer": "tok/spm.model"}}})");
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Audio built run by run: every encoder frame of a run holds the level symbol / 1000, so the
// program reads the symbol back. Alongside, the tokens a greedy decode of the whole audio in
// one window must give, derived from the runs: a token run speaks once at its first frame for
// min(length, 4) frames; a repeat run speaks the previous token the same way; every frame of a
// limit run speaks `limit_token` `max_symbols` times with duration 0; silence speaks nothing.
class SpeechBuilder {
 public:
  explicit SpeechBuilder(int64_t max_symbols = 10, int64_t limit_token = 1)
      : max_symbols_(max_symbols), limit_token_(limit_token) {}

  SpeechBuilder& Silence(int64_t frames) { return Run(0, frames); }
  SpeechBuilder& Token(int64_t id, int64_t frames) { return Run(id, frames); }
  SpeechBuilder& Repeat(int64_t frames) { return Run(etref::parakeet::kRepeatSymbol, frames); }
  SpeechBuilder& Limit(int64_t frames) { return Run(etref::parakeet::kLimitSymbol, frames); }
  SpeechBuilder& Symbol(int64_t symbol, int64_t frames) { return Run(symbol, frames); }

  const std::vector<float>& samples() const { return samples_; }
  const std::vector<ParakeetToken>& tokens() const { return tokens_; }
  // Frames at which a decode of the whole audio calls the joint network: every frame of a
  // limit run, else every fourth frame of a run from its start.
  const std::vector<int64_t>& visited() const { return visited_; }
  // How far past `end` the first joint call at or after `end` lies (a decode that reaches the
  // end of the audio stops there).
  int64_t JumpPast(int64_t end) const {
    for (int64_t v : visited_) {
      if (v >= end) return v - end;
    }
    return std::max<int64_t>(frames() - end, 0);
  }
  int64_t frames() const { return static_cast<int64_t>(samples_.size()) / kFrameSamples; }

 private:
  SpeechBuilder& Run(int64_t symbol, int64_t frames) {
    EXPECT_NE(symbol, last_symbol_) << "adjacent runs of one symbol merge";
    const int64_t start = this->frames();
    samples_.insert(samples_.end(), static_cast<size_t>(frames * kFrameSamples),
                    static_cast<float>(symbol) / 1000.0f);
    const int64_t duration = std::min<int64_t>(frames, 4);
    if (symbol > 0) {
      tokens_.push_back({static_cast<uint64_t>(symbol), start, duration});
    } else if (symbol == etref::parakeet::kRepeatSymbol && !tokens_.empty()) {
      tokens_.push_back({tokens_.back().token_id, start, duration});
    } else if (symbol == etref::parakeet::kLimitSymbol && limit_token_ != kBlank) {
      for (int64_t f = 0; f < frames; ++f) {
        for (int64_t k = 0; k < max_symbols_; ++k) {
          tokens_.push_back({static_cast<uint64_t>(limit_token_), start + f, 0});
        }
      }
    }
    const int64_t step = symbol == etref::parakeet::kLimitSymbol ? 1 : 4;
    for (int64_t f = 0; f < frames; f += step) visited_.push_back(start + f);
    last_symbol_ = symbol;
    return *this;
  }

  int64_t max_symbols_;
  int64_t limit_token_;
  int64_t last_symbol_ = INT64_MIN;
  std::vector<float> samples_;
  std::vector<ParakeetToken> tokens_;
  std::vector<int64_t> visited_;
};

// The decoder state the program's formula gives after the prediction network has run on
// `fed` in order (the priming blank included): h' = 0.5 h + token + i / 16, c' = c + 1, and
// g = {token % 256, token / 256, token != blank, 0, ...} of the last token; raw bytes in the
// given element type (float or BFloat16).
template <typename H, typename G>
struct FormulaState {
  std::vector<uint8_t> h, c, g;
};

template <typename H = float, typename G = float>
FormulaState<H, G> StateAfter(const std::vector<uint64_t>& fed) {
  const size_t n = static_cast<size_t>(kLayers * kHidden);
  std::vector<H> h(n, H(0.0f)), c(n, H(0.0f));
  for (uint64_t token : fed) {
    for (size_t i = 0; i < n; ++i) {
      h[i] = H(0.5f * static_cast<float>(h[i]) + static_cast<float>(token) +
               static_cast<float>(i) / 16.0f);
      c[i] = H(static_cast<float>(c[i]) + 1.0f);
    }
  }
  std::vector<G> g(static_cast<size_t>(kProjDim), G(0.0f));
  if (!fed.empty()) {
    const uint64_t last = fed.back();
    g[0] = G(static_cast<float>(last % 256));
    g[1] = G(static_cast<float>(last / 256 % 256));
    g[2] = G(static_cast<int64_t>(last) != kBlank ? 1.0f : 0.0f);
  }
  auto bytes = [](const auto& v) {
    std::vector<uint8_t> out(v.size() * sizeof(v[0]));
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  return {bytes(h), bytes(c), bytes(g)};
}

inline std::vector<uint64_t> Fed(const std::vector<ParakeetToken>& tokens, bool primed = true) {
  std::vector<uint64_t> fed;
  if (primed) fed.push_back(static_cast<uint64_t>(kBlank));
  for (const ParakeetToken& t : tokens) fed.push_back(t.token_id);
  return fed;
}

inline std::string Describe(const std::vector<ParakeetToken>& tokens) {
  std::string out;
  for (const ParakeetToken& t : tokens) {
    out += "{" + std::to_string(t.token_id) + "@" + std::to_string(t.frame_index) + "+" +
           std::to_string(t.duration) + "}";
  }
  return out;
}

inline bool SameTokens(const std::vector<ParakeetToken>& a, const std::vector<ParakeetToken>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.token_id == y.token_id && x.frame_index == y.frame_index && x.duration == y.duration;
  });
}

}  // namespace vocarin::testing
