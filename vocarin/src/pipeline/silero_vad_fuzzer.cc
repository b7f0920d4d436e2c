// Drives the voice-activity engine over a Silero program whose constants and outputs are as
// the input says (missing, failing, not integers, damaged outputs) and over audio whose levels
// and chunking the input gives: every outcome must be a result, never a read past a buffer,
// and every audio event must hold the stream's own samples at its position.
//
// Input: three constant bytes, a fault count (0 to 2) and four bytes per fault (call, damage,
// output index, element count), a finish-mode byte, then pairs of (level, chunk length) bytes.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executorch_streaming_vad_engine.h"

namespace fs = std::filesystem;

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

nlohmann::json Constant(uint8_t choice, int64_t value) {
  switch (choice % 5) {
    case 0:
      return value;
    case 1:
      return static_cast<double>(value) + 0.5;
    case 2:
      return nlohmann::json{{"error", "InvalidState"}};
    case 3:
      return value * 2;
    default:
      return nullptr;  // left out
  }
}

std::string Program(Reader& in) {
  static const char* kDamage[] = {"none", "non_tensor", "wrong_rank", "too_few_elements",
                                  "wrong_dtype"};
  nlohmann::json constants = nlohmann::json::object();
  const std::pair<const char*, int64_t> names[] = {
      {"sample_rate", 16000}, {"window_size", 512}, {"context_size", 64}};
  for (const auto& [name, value] : names) {
    nlohmann::json c = Constant(in.Next(), value);
    if (!c.is_null()) constants[name] = c;
  }
  nlohmann::json faults = nlohmann::json::array();
  const int count = in.Next() % 3;
  for (int i = 0; i < count; ++i) {
    nlohmann::json fault = {{"method", "forward"}, {"call", 1 + in.Next() % 8}};
    fault["output"] = kDamage[in.Next() % 5];
    fault["index"] = in.Next() % 2;
    const uint8_t elements = in.Next();
    if (fault["output"] == "too_few_elements") fault["elements"] = elements % 300;
    faults.push_back(fault);
  }
  auto tensor = [](std::vector<int> sizes) {
    return nlohmann::json{{"dtype", "Float"}, {"sizes", sizes}};
  };
  const nlohmann::json program = {
      {"kind", "silero_vad"},
      {"methods", {{"forward", {{"inputs", {tensor({1, 576}), tensor({2, 1, 128})}}}}}},
      {"constants", constants},
      {"faults", faults}};
  return "ETREF-PROGRAM 1\n" + program.dump() + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  const fs::path file =
      fs::temp_directory_path() / ("vocarin_vad_fuzz_" + std::to_string(::getpid()) + ".pte");
  std::ofstream(file) << Program(in);
  const vocarin::FinishMode mode =
      in.Next() % 2 ? vocarin::FinishMode::Flush : vocarin::FinishMode::HardStop;

  vocarin::ExecuTorchStreamingVadEngine engine;
  vocarin::StreamingVadParams params;
  params.model_path = file.string();
  params.min_speech_duration_ms = 20;
  params.min_silence_duration_ms = 40;
  std::vector<float> stream;
  bool events_ok = true;
  engine.setOutputEventCallback([&](std::unique_ptr<vocarin::StreamingVadEvent> event) {
    const auto* audio = std::get_if<vocarin::SpeechAudioEvent>(event.get());
    if (audio == nullptr) return;
    const int64_t start = audio->stream_start_sample;
    if (start < 0 ||
        start + static_cast<int64_t>(audio->samples.size()) > static_cast<int64_t>(stream.size())) {
      events_ok = false;
      return;
    }
    for (size_t i = 0; i < audio->samples.size(); ++i) {
      if (audio->samples[i] != stream[static_cast<size_t>(start) + i]) events_ok = false;
    }
  });
  if (engine.load(params).code == 0 && engine.initStream(params).code == 0) {
    while (!in.Done() && stream.size() < 200000) {
      const float level = static_cast<float>(in.Next()) / 255.0f;
      const size_t length = 1 + static_cast<size_t>(in.Next()) * 16;
      auto chunk = std::make_unique<vocarin::OwnedInternalStreamAudioChunk>();
      for (size_t i = 0; i < length; ++i) chunk->samples.push_back(i % 2 ? level : -level);
      chunk->sample_rate = 16000;
      chunk->stream_start_sample = static_cast<int64_t>(stream.size());
      stream.insert(stream.end(), chunk->samples.begin(), chunk->samples.end());
      if (engine.addAudioChunk(std::move(chunk)).code != 0) break;
    }
    (void)engine.finish(mode);
  }
  Check(events_ok);
  std::error_code ignored;
  fs::remove(file, ignored);
  return 0;
}
