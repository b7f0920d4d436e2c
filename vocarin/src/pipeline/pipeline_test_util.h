#pragma once

// Doubles for the streaming pipeline tests: an offline engine whose transcripts follow the
// audio it is given, a scripted processor and a factory that builds it, a thread-safe log of
// stream results and a one-shot gate.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "non_streaming_asr_engine.h"
#include "stream_processor.h"
#include "stream_processor_factory.h"
#include "streaming_transcription_engine.h"
#include "vocarin/asr_engine.h"
#include "vocarin/asr_records.h"
#include "wav_file.h"

namespace vocarin::testing {

// A one-shot signal between threads.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Transcribes PCM audio to one segment per call whose text is "<n>" for n samples, or, told
// that the audio is silent, to no segment. Records the sample count of every call; can fail,
// or hold a call until released.
class FakeOfflineEngine : public NonStreamingAsrEngine {
 public:
  Result load(const LoadParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_path = params.model_path;
    return Result(0, "");
  }

  Result transcribe(const InternalAudioData& audio, const InternalTranscribeParams& params,
                    InternalSegmentCallback on_segment,
                    TranscriptionProgressCallback on_progress) override {
    const auto* pcm = std::get_if<NonOwningPCMAudioData>(&audio);
    std::function<void()> hold;
    Result failure(0, "");
    bool silent = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls.push_back(pcm ? static_cast<int64_t>(pcm->sample_count) : -1);
      last_params = params;
      if (pcm != nullptr) last_samples.assign(pcm->data, pcm->data + pcm->sample_count);
      hold = hold_call;
      hold_call = nullptr;
      failure = fail_with;
      silent = hears_nothing;
    }
    if (hold) hold();
    if (failure.code != 0) return failure;
    if (!on_segment) return Result(1, "Transcribe failed: transcription callback is null");
    if (on_progress) on_progress({0.0});
    const int64_t n = pcm ? static_cast<int64_t>(pcm->sample_count) : -1;
    if (!silent) on_segment({"<" + std::to_string(n) + ">", 0, n / 16, std::nullopt});
    if (on_progress) on_progress({1.0});
    return Result(0, "");
  }

  void cancelTranscription() override { ++cancels; }

  std::vector<int64_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls;
  }
  // The next call runs `hold` before it transcribes.
  void HoldNextCall(std::function<void()> hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_call = std::move(hold);
  }
  void FailWith(Result result) {
    std::lock_guard<std::mutex> lock(mutex_);
    fail_with = std::move(result);
  }
  void HearNothing(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    hears_nothing = silent;
  }

  std::mutex mutex_;
  std::vector<int64_t> calls;
  std::vector<float> last_samples;
  InternalTranscribeParams last_params;
  std::string loaded_path;
  std::function<void()> hold_call;
  Result fail_with{0, ""};
  bool hears_nothing = false;
  std::atomic<int> cancels{0};
};

// The same, also offering native streaming sessions (which it refuses).
class FakeStreamingEngine : public FakeOfflineEngine, public StreamingTranscriptionEngine {
 public:
  std::unique_ptr<StreamingTranscriptionSession> createStreamingTranscriptionSession(
      StreamingTranscriptionSessionConfig, StreamingTranscriptionCallback) override {
    throw std::runtime_error("no sessions here");
  }
};

// A processor whose behaviour the test scripts. Records the size of every chunk and the mode
// of every finish; `on_chunk` and `on_finish` decide the answer and may emit outputs.
class ScriptedProcessor : public StreamProcessor {
 public:
  using ChunkHook = std::function<Result(ScriptedProcessor&, const OwnedProcessorAudioChunk&)>;
  using FinishHook = std::function<Result(ScriptedProcessor&, const StreamFinishParams&)>;

  struct Record {
    std::mutex mutex;
    std::vector<int64_t> chunks;
    std::vector<int32_t> finishes;
  };

  ScriptedProcessor(std::shared_ptr<Record> record, ChunkHook on_chunk, FinishHook on_finish)
      : record_(std::move(record)),
        on_chunk_(std::move(on_chunk)),
        on_finish_(std::move(on_finish)) {}

  Result addAudioChunk(std::unique_ptr<OwnedProcessorAudioChunk> chunk) override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->chunks.push_back(static_cast<int64_t>(chunk->samples.size()));
    }
    flat_end_ += static_cast<int64_t>(chunk->samples.size());
    return on_chunk_ ? on_chunk_(*this, *chunk) : Result(0, "");
  }

  Result finish(const StreamFinishParams& params) override {
    {
      std::lock_guard<std::mutex> lock(record_->mutex);
      record_->finishes.push_back(static_cast<int32_t>(params.mode));
    }
    return on_finish_ ? on_finish_(*this, params) : Result(0, "");
  }

  void Emit(ProcessorOutput output) {
    emitOutputEvent(std::make_unique<ProcessorOutput>(std::move(output)));
  }
  void EmitNull() { emitOutputEvent(nullptr); }
  // An incremental result "text" whose last processed time is the flat end in ms (16 kHz).
  void EmitProgress(const std::string& text) {
    InternalIncrementalStreamResult r;
    r.incremental_transcript = text;
    r.live_metrics.last_processed_timestamp_ms = flat_end_ / 16;
    Emit(std::move(r));
  }
  int64_t flat_end() const { return flat_end_; }

 private:
  std::shared_ptr<Record> record_;
  ChunkHook on_chunk_;
  FinishHook on_finish_;
  int64_t flat_end_ = 0;
};

// Constructed before the factory base that looks at it.
struct FakeEngineHolder {
  FakeOfflineEngine fake_engine;
};

// Builds a ScriptedProcessor for every kind of parameters.
class ScriptedFactory : private FakeEngineHolder, public StreamProcessorFactory {
 public:
  explicit ScriptedFactory(ScriptedProcessor::ChunkHook on_chunk = {},
                           ScriptedProcessor::FinishHook on_finish = {})
      : StreamProcessorFactory(fake_engine),
        on_chunk_(std::move(on_chunk)),
        on_finish_(std::move(on_finish)) {}

  std::unique_ptr<StreamProcessor> build(ProcessorParams) const override {
    return std::make_unique<ScriptedProcessor>(record, on_chunk_, on_finish_);
  }

  std::shared_ptr<ScriptedProcessor::Record> record = std::make_shared<ScriptedProcessor::Record>();

 private:
  ScriptedProcessor::ChunkHook on_chunk_;
  ScriptedProcessor::FinishHook on_finish_;
};

// Collects stream results from any thread.
class ResultLog {
 public:
  StreamResultCallback Callback() {
    return [this](const StreamResult& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      results_.push_back(r);
    };
  }
  std::vector<StreamResult> Results() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_;
  }
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (const StreamResult& r : Results()) {
      if (const auto* e = std::get_if<StreamError>(&r)) out.push_back(e->error_message);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<StreamResult> results_;
};

inline std::unique_ptr<OwnedInternalStreamAudioChunk> StreamChunk(size_t n, int64_t start,
                                                                  int32_t rate = 16000,
                                                                  float value = 0.0f) {
  auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
  chunk->samples.assign(n, value);
  chunk->sample_rate = rate;
  chunk->stream_start_sample = start;
  return chunk;
}

// The Parakeet fixture model and recording of the runtime's tests, loaded into `asr`; its
// samples and the text an offline transcription of them gives.
struct SpeechFixture {
  std::vector<float> samples;
  std::string offline_text;
};

inline SpeechFixture LoadSpeechFixture(AsrEngine& asr) {
  const std::filesystem::path testdata = std::filesystem::path(VOCARIN_TESTDATA) / "parakeet";
  SpeechFixture fixture;
  EXPECT_EQ(asr.load({(testdata / "bundle").string(), ""}).code, 0);
  const ParsedWavFile wav = parseWavFile((testdata / "speech.wav").string());
  EXPECT_EQ(wav.code, 0) << wav.message;
  fixture.samples = wav.samples;
  const Result r =
      asr.transcribe(PCMAudioData{wav.samples, 16000}, {},
                     [&](const TranscribedSegment& s) { fixture.offline_text += s.text; }, {});
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_FALSE(fixture.offline_text.empty());
  return fixture;
}

// Feeds `samples` to `processor` in chunks of `chunk` samples on this thread, so that every
// pass a chunk starts has run before the next one arrives, then finishes it with a flush.
// Answers the committed text of its incremental results, in order.
inline std::string CommittedText(StreamProcessor& processor, const std::vector<float>& samples,
                                 size_t chunk) {
  std::string committed;
  processor.setOutputCallback([&](std::unique_ptr<ProcessorOutput> out) {
    committed += std::get<InternalIncrementalStreamResult>(*out).incremental_transcript;
  });
  for (size_t i = 0; i < samples.size(); i += chunk) {
    const size_t end = std::min(samples.size(), i + chunk);
    const Result r =
        processor.addAudioChunk(std::make_unique<OwnedProcessorAudioChunk>(OwnedProcessorAudioChunk{
            {samples.begin() + static_cast<long>(i), samples.begin() + static_cast<long>(end)},
            16000}));
    EXPECT_EQ(r.code, 0) << r.message;
  }
  EXPECT_EQ(processor.finish({FinishMode::Flush}).code, 0);
  return committed;
}

}  // namespace vocarin::testing
