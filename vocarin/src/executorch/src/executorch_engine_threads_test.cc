// The engine used from several threads: cancellation from outside, loads and steps that
// serialise on the engine mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "executorch_engine.h"
#include "parakeet_test_util.h"
#include "wav_test_util.h"

namespace vocarin {
namespace {

using testing::kParakeetTestdata;
using testing::ScratchDir;

// A one-shot signal between two threads.
class Signal {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

TEST(ExecuTorchEngineThreads, CancelFromAnotherThreadReturnsPartialSegments) {
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({(kParakeetTestdata / "bundle").string(), ""}).code, 0);
  const std::vector<uint8_t> wav =
      testing::readFileBytes((kParakeetTestdata / "speech.wav").string());

  Signal first_segment, cancelled;
  std::thread canceller([&] {
    first_segment.Wait();
    engine.cancelTranscription();
    cancelled.Notify();
  });
  std::vector<std::string> texts;
  std::vector<double> progress;
  const Result r = engine.transcribe(
      NonOwningEncodedAudioData{wav.data(), wav.size()}, {},
      [&](InternalTranscribedSegment s) {
        texts.push_back(s.text);
        if (texts.size() == 1) {
          first_segment.Notify();
          cancelled.Wait();
        }
      },
      [&](const TranscriptionProgress& p) { progress.push_back(p.progress); });
  canceller.join();
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(texts, (std::vector<std::string>{"Hello, world."}));
  EXPECT_EQ(progress, (std::vector<double>{0.0}));
}

// A cancel during the warm-up shortens it; a cancelled transcription is no error.
TEST(ExecuTorchEngineThreads, CancelDuringLoadStillLoads) {
  ScratchDir dir;
  const auto model = dir.LegacyModel("m");
  ExecuTorchEngine engine;
  std::atomic<bool> done{false};
  std::thread canceller([&] {
    while (!done.load()) engine.cancelTranscription();
  });
  for (int i = 0; i < 20; ++i) {
    const Result r = engine.load({model.string(), ""});
    EXPECT_EQ(r.code, 0) << r.message;
  }
  done = true;
  canceller.join();
  EXPECT_EQ(engine.getParakeetModelMetadata().first.code, 0);
}

// Steps, transcriptions, metadata queries and loads from different threads run one at a time.
TEST(ExecuTorchEngineThreads, ModelWorkFromSeveralThreadsIsSerialised) {
  ScratchDir dir;
  const auto model = dir.LegacyModel("m");
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({model.string(), ""}).code, 0);
  testing::SpeechBuilder speech;
  speech.Silence(2).Token(22, 5).Token(19, 3).Silence(2);
  const std::vector<float>& samples = speech.samples();

  std::thread stepper([&] {
    std::optional<ParakeetStreamState> state;
    for (int i = 0; i < 50; ++i) {
      ParakeetStepInput in;
      in.data = samples.data();
      in.sample_count = samples.size();
      in.sample_rate_hz = 16000;
      in.decode_frames = -1;
      const ParakeetStepResult r = engine.parakeetTranscribeStep(in);
      // A load in progress elsewhere may leave no model for a moment; never a torn result.
      if (r.result.code == 0) {
        EXPECT_TRUE(testing::SameTokens(r.tokens, speech.tokens()));
      } else {
        EXPECT_EQ(r.result.message, "Parakeet transcribe step failed: model not loaded");
      }
    }
  });
  int transcribed = 0;
  std::thread transcriber([&] {
    for (int i = 0; i < 50; ++i) {
      int segments = 0;
      const Result r = engine.transcribe(
          NonOwningPCMAudioData{samples.data(), samples.size(), 16000}, {},
          [&](InternalTranscribedSegment) { ++segments; }, nullptr);
      // As for the steps: a load in progress may leave no model for a moment, and then nothing
      // is transcribed; any other failure is one.
      if (r.code == 0) {
        EXPECT_EQ(r.message, "");
        EXPECT_EQ(segments, 1);
        ++transcribed;
      } else {
        EXPECT_EQ(r.message, "Transcribe failed: model not loaded");
        EXPECT_EQ(segments, 0);
      }
    }
  });
  std::thread querier([&] {
    for (int i = 0; i < 200; ++i) (void)engine.getParakeetModelMetadata();
  });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(engine.load({model.string(), ""}).code, 0);
  stepper.join();
  transcriber.join();
  querier.join();
  // Loads leave the model missing only for moments: most transcriptions find one.
  EXPECT_GT(transcribed, 0);
}

// A native session runs on the stream's worker without the engine mutex while the host's
// thread loads other models: the session keeps its runner and its text.
TEST(ExecuTorchEngineThreads, NativeSessionOnAWorkerWhileTheEngineReloads) {
  ScratchDir dir;
  const auto parakeet = dir.LegacyModel("parakeet");
  const auto voxtral = std::filesystem::path(VOCARIN_TESTDATA) / "voxtral" / "bundle";
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({voxtral.string(), ""}).code, 0);
  std::string text;
  auto session = engine.createStreamingTranscriptionSession(
      {}, [&](const StreamingTranscriptionCallbackData& data) {
        const std::string& piece = std::get<0>(data.data);
        if (piece != "[INST]") text += piece;
      });
  // "streaming" byte by byte (byte b is token 5 + b at level (5 + b) / 256), then silence.
  std::vector<float> audio;
  for (unsigned char c : std::string("streaming"))
    audio.insert(audio.end(), 1280, (5 + c) / 256.0f);
  audio.insert(audio.end(), 1280, 0.0f);

  std::thread worker([&] {
    for (size_t at = 0; at < audio.size(); at += 700) {
      session->addAudioChunk({audio.data() + at, std::min<size_t>(700, audio.size() - at), 16000});
    }
  });
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(engine.load({(i % 2 == 0 ? parakeet : voxtral).string(), ""}).code, 0);
  }
  worker.join();
  session->finish({FinishMode::Flush});
  EXPECT_EQ(text, "streaming");
}

}  // namespace
}  // namespace vocarin
