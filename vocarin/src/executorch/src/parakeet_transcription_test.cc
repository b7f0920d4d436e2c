/*
 * Runs offline transcription end to end on a small test bundle and compares text, token times,
 * progress reports and result codes with expected values. Reference data comes from golden.json,
 * through helpers that look up piece ids and frame times. Audio is either speech.wav or samples
 * that SpeechBuilder lays out token by token, so the frame of each token is known in advance. The
 * fixture loads an engine before each test and gathers what the callbacks deliver, and tests that
 * need another engine state create their own engine.
 */
#include "parakeet_transcription.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "executorch_engine.h"
#include "parakeet_test_util.h"
#include "wav_test_util.h"

namespace vocarin {
namespace {

using testing::kFrameSamples;
using testing::kParakeetTestdata;
using testing::ScratchDir;
using testing::SpeechBuilder;

// Parsed on first use and kept for the rest of the process, so the references handed out stay
// valid in every test.
const nlohmann::json& Golden() {
  static const nlohmann::json golden = [] {
    std::ifstream in(kParakeetTestdata / "golden.json");
    return nlohmann::json::parse(in);
  }();
  return golden;
}

// Milliseconds of a frame as Python computed them in doubles.
int64_t GoldenMs(int64_t frame) {
  // Each entry is a [frame, milliseconds] pair. A frame that is not listed fails the test and
  // yields -1, which no real time equals, instead of passing by accident.
  for (const auto& pair : Golden()["frame_ms"]) {
    if (pair[0] == frame) return pair[1];
  }
  ADD_FAILURE() << "no golden for frame " << frame;
  return -1;
}

TEST(ParakeetTranscription, FrameMillisecondsMatchPythonDoubles) {
  // Computed as a product rather than written as 0.08, because the comparison with the golden
  // value is exact and truncation to milliseconds depends on the last bit of the double.
  const double s = 0.01 * static_cast<double>(8);
  EXPECT_EQ(s, Golden()["frame_seconds"].get<double>());
  for (const auto& pair : Golden()["frame_ms"]) {
    const int64_t frame = pair[0];
    EXPECT_EQ(encoderFramesToMs(s, frame), pair[1].get<int64_t>()) << "frame " << frame;
  }
  EXPECT_EQ(encoderFramesToMs(s, 1), 80);
  EXPECT_EQ(encoderFramesToMs(s, 25), 2000);
  // 803 x 80 is 64240, but the double product lands slightly below it and truncation gives 64239.
  // Rounding in encoderFramesToMs would break this line.
  EXPECT_EQ(encoderFramesToMs(s, 803), 803 * 80 - 1);  // truncated just below
}

// What one transcription handed to its callbacks, in order of arrival.
struct Delivered {
  std::vector<InternalTranscribedSegment> segments;
  std::vector<double> progress;
};

class ParakeetTranscriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so the tests can rely on a loaded
    // engine.
    const Result loaded = engine_.load({(kParakeetTestdata / "bundle").string(), ""});
    ASSERT_EQ(loaded.code, 0) << loaded.message;
  }

  // Collects segments and progress into out, adding to what it already holds, so each run needs a
  // fresh Delivered. The optional also hook sees a segment before it is stored and runs inside the
  // engine's callback, which lets a test cancel in the middle of a delivery.
  Result Transcribe(const InternalAudioData& audio, Delivered& out,
                    InternalTranscribeParams params = {},
                    std::function<void(const InternalTranscribedSegment&)> also = {}) {
    return engine_.transcribe(
        audio, params,
        [&out, also](InternalTranscribedSegment s) {
          if (also) also(s);
          out.segments.push_back(std::move(s));
        },
        [&out](const TranscriptionProgress& p) { out.progress.push_back(p.progress); });
  }

  // A piece's id is its index in the golden list. An unknown piece fails the test and returns 0 so
  // that the caller can go on.
  static uint64_t IdOf(const std::string& piece) {
    const auto& pieces = Golden()["pieces"];
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i] == piece) return i;
    }
    ADD_FAILURE() << piece;
    return 0;
  }

  ExecuTorchEngine engine_;
};

// speech.wav as make_parakeet_fixtures.sh built it, in encoder frames: silence 0-2, "▁Hello"
// 3-7, "," 8, "▁world" 9-14, "." 15-16, silence 17-22, "▁Hi" 23-26, "?" 27, silence 28-32,
// "▁Yes" 33-39, "!" 40, silence 41-44. Tokens speak at their first frame for up to four
// frames; punctuation collapses onto the end of the token before it.
TEST_F(ParakeetTranscriptionTest, TranscribesAWavFileIntoTimedSegments) {
  const std::vector<uint8_t> wav =
      testing::readFileBytes((kParakeetTestdata / "speech.wav").string());
  Delivered out;
  InternalTranscribeParams params;
  params.include_tokens = true;
  const Result r = Transcribe(NonOwningEncodedAudioData{wav.data(), wav.size()}, out, params);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.message, "");
  // Exactly two reports are expected, one at the start and one at the end, with none per segment.
  EXPECT_EQ(out.progress, (std::vector<double>{0.0, 1.0}));

  struct Expected {
    std::string text;
    int64_t start, end;
    std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> tokens;
  };
  // UTF-8 bytes of U+2581, the mark that SentencePiece puts at the start of a word. It shows in
  // the piece but becomes a space, or nothing at the very start, in the text.
  const std::string w = "\xE2\x96\x81";
  // Times are encoder frames here. "world" starts at 9 and is cut at four frames, so it ends at 13
  // although its speech lasts through 14; the full stop spoken at 15 collapses to 13-13, and the
  // segment therefore ends at 13 as well. "Yes" likewise runs from 33 to 37, not to 39.
  const std::vector<Expected> expected = {
      {"Hello, world.",
       3,
       13,
       {{w + "Hello", 3, 7, "Hello"},
        {",", 7, 7, ","},
        {w + "world", 9, 13, " world"},
        {".", 13, 13, "."}}},
      {" Hi?", 23, 27, {{w + "Hi", 23, 27, " Hi"}, {"?", 27, 27, "?"}}},
      {" Yes!", 33, 37, {{w + "Yes", 33, 37, " Yes"}, {"!", 37, 37, "!"}}},
  };
  ASSERT_EQ(out.segments.size(), expected.size());
  std::string all;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    const InternalTranscribedSegment& s = out.segments[i];
    const Expected& e = expected[i];
    all += s.text;
    EXPECT_EQ(s.text, e.text);
    EXPECT_EQ(s.start_time_ms, GoldenMs(e.start));
    EXPECT_EQ(s.end_time_ms, GoldenMs(e.end));
    // Asserted before the dereference below, since tokens is an optional.
    ASSERT_TRUE(s.tokens.has_value());
    ASSERT_EQ(s.tokens->size(), e.tokens.size());
    for (size_t k = 0; k < e.tokens.size(); ++k) {
      const TranscribedToken& t = (*s.tokens)[k];
      const auto& [piece, start, end, text] = e.tokens[k];
      EXPECT_EQ(t.token_id, static_cast<int32_t>(IdOf(piece))) << k;
      EXPECT_EQ(t.start_time_ms, GoldenMs(start)) << k;
      EXPECT_EQ(t.end_time_ms, GoldenMs(end)) << k;
      EXPECT_EQ(t.text, text) << k;
      EXPECT_FALSE(t.is_special) << k;
    }
  }
  // Joining the segments without a separator must give the whole text back, which is why later
  // segments keep their leading space.
  EXPECT_EQ(all, Golden()["sequences"]["speech"]["text"].get<std::string>());

  // Without include_tokens no segment carries tokens.
  Delivered plain;
  // Uses the default parameters, which leave include_tokens off.
  ASSERT_EQ(Transcribe(NonOwningEncodedAudioData{wav.data(), wav.size()}, plain).code, 0);
  ASSERT_EQ(plain.segments.size(), 3u);
  for (const auto& s : plain.segments) EXPECT_FALSE(s.tokens.has_value());
}

// A prompt is the text before the audio (a live stream's committed text): the first word
// continues it, so a word start keeps its space as it does inside the whole recording, where
// python-sentencepiece reads "Hello, world." and then " Hi? Yes!". Without a prompt, or with
// one the tokenizer cannot know, the text is that of a recording of its own.
TEST_F(ParakeetTranscriptionTest, APromptedTranscriptionContinuesThePromptsText) {
  const std::string w = "\xE2\x96\x81";
  const std::string whole = Golden()["sequences"]["speech"]["text"];
  const std::string before = Golden()["sequences"]["hello_world"]["text"];
  // Searching from position 0 only tests for a prefix. The substr further down relies on it to cut
  // out exactly the text that follows the prompt.
  ASSERT_EQ(whole.rfind(before, 0), 0u);
  const std::vector<int32_t> sentence = Golden()["sequences"]["hello_world"]["ids"];
  const std::vector<int32_t> inside_word = {static_cast<int32_t>(IdOf(w + "wor"))};
  const std::vector<int32_t> empty, negative = {-1}, beyond = {100000};

  // The two recordings differ in how they begin: this one with a word-start piece, whose space
  // depends on the prompt, and word_end with "ld", which has no such mark and so never gains a
  // space.
  SpeechBuilder next_sentence;
  next_sentence.Silence(2).Token(IdOf(w + "Hi"), 4).Token(IdOf("?"), 1).Silence(3);
  next_sentence.Token(IdOf(w + "Yes"), 4).Token(IdOf("!"), 1).Silence(3);
  SpeechBuilder word_end;
  word_end.Silence(2).Token(IdOf("ld"), 4).Token(IdOf("."), 1).Silence(3);

  // Holds a reference and a pointer to locals of the test, which therefore have to outlive the
  // table. A null prompt leaves init_prompt unset, unlike an empty list of ids, which is set but
  // must act the same.
  struct Case {
    std::string name;
    const SpeechBuilder& speech;
    const std::vector<int32_t>* prompt;
    std::string text, first_token;
  };
  const std::vector<Case> cases = {
      {"no prompt", next_sentence, nullptr, "Hi? Yes!", "Hi"},
      {"empty prompt", next_sentence, &empty, "Hi? Yes!", "Hi"},
      {"after a sentence", next_sentence, &sentence, whole.substr(before.size()), " Hi"},
      {"inside a word", word_end, &inside_word, "ld.", "ld"},
      {"negative id", next_sentence, &negative, "Hi? Yes!", "Hi"},
      {"id beyond the vocabulary", next_sentence, &beyond, "Hi? Yes!", "Hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalTranscribeParams params;
    params.include_tokens = true;
    if (c.prompt != nullptr) params.init_prompt = InitPrompt{*c.prompt};
    const std::vector<float>& samples = c.speech.samples();
    Delivered out;
    ASSERT_EQ(
        Transcribe(NonOwningPCMAudioData{samples.data(), samples.size(), 16000}, out, params).code,
        0);
    std::string text;
    for (const InternalTranscribedSegment& s : out.segments) text += s.text;
    EXPECT_EQ(text, c.text);
    ASSERT_FALSE(out.segments.empty());
    // The token text has to follow the same rule as the segment text, so a lost or added space
    // shows up in both.
    EXPECT_EQ(out.segments[0].tokens->front().text, c.first_token);
  }
}

TEST_F(ParakeetTranscriptionTest, TextWithoutTerminatorsIsOneSegmentAndSpecialPiecesAreMarked) {
  SpeechBuilder speech;
  // In frames: silence 0-1, "Hi" 2-4, "<sil>" 5-6, silence 7-9, "Yes" 10-11. The single segment
  // thus starts at 2 and ends at 12, one past the last frame of "Yes".
  speech.Silence(2).Token(IdOf("\xE2\x96\x81Hi"), 3).Token(IdOf("<sil>"), 2).Silence(3);
  speech.Token(IdOf("\xE2\x96\x81Yes"), 2);
  const auto& samples = speech.samples();
  Delivered out;
  InternalTranscribeParams params;
  params.include_tokens = true;
  ASSERT_EQ(
      Transcribe(NonOwningPCMAudioData{samples.data(), samples.size(), 16000}, out, params).code,
      0);
  ASSERT_EQ(out.segments.size(), 1u);
  // The special piece stays in the text; it is only flagged on its token, so a caller who wants it
  // gone has to filter by is_special.
  EXPECT_EQ(out.segments[0].text, "Hi<sil> Yes");
  EXPECT_EQ(out.segments[0].start_time_ms, GoldenMs(2));
  EXPECT_EQ(out.segments[0].end_time_ms, GoldenMs(12));
  ASSERT_EQ(out.segments[0].tokens->size(), 3u);
  EXPECT_TRUE((*out.segments[0].tokens)[1].is_special);
}

TEST_F(ParakeetTranscriptionTest, RefusalsAndFailures) {
  SpeechBuilder speech;
  // Id 500 lies outside the vocabulary, so the step itself succeeds and the failure comes when the
  // ids are turned into text.
  speech.Token(IdOf("\xE2\x96\x81Hi"), 2).Token(500, 2);
  const std::vector<float>& oov = speech.samples();
  const std::vector<float> one_frame(kFrameSamples, 0.0f);
  // A well-formed WAV with an empty data part: conversion succeeds and the empty buffer check is
  // what refuses it.
  const std::vector<uint8_t> empty_wav = testing::WavBytes().fmt(1, 1, 16000, 16).pcm16({}).bytes();
  struct Case {
    std::string name;
    InternalAudioData audio;
    bool vad = false;
    bool null_callback = false;
    Result expected;
    std::vector<double> progress;
  };
  // The expected progress shows how far each call got: nothing for refusals made before the first
  // report, 0.0 alone for failures after it. The first case sets both faults to fix the order of
  // the checks. The last one, 100 samples, is a success with no segments and therefore reports 1.0
  // too.
  const std::vector<Case> cases = {
      {"callback checked first",
       NonOwningPCMAudioData{one_frame.data(), one_frame.size(), 16000},
       true,
       true,
       Result(1, "Transcribe failed: transcription callback is null"),
       {}},
      {"voice activity",
       NonOwningPCMAudioData{one_frame.data(), one_frame.size(), 16000},
       true,
       false,
       Result(-1, "ExecuTorch transcription does not currently support VAD"),
       {}},
      {"PCM at 48000 Hz",
       NonOwningPCMAudioData{one_frame.data(), one_frame.size(), 48000},
       false,
       false,
       Result(1, "PCM sample rate must be 16000 Hz"),
       {0.0}},
      {"WAV without samples",
       NonOwningEncodedAudioData{empty_wav.data(), empty_wav.size()},
       false,
       false,
       Result(1, "Transcribe failed: empty audio buffer"),
       {0.0}},
      {"token outside the vocabulary",
       NonOwningPCMAudioData{oov.data(), oov.size(), 16000},
       false,
       false,
       Result(1, "Transcribe failed: token decoding failed: id_to_piece failed for token=500"),
       {0.0}},
      {"too short for one encoder frame",
       NonOwningPCMAudioData{one_frame.data(), 100, 16000},
       false,
       false,
       Result(0, ""),
       {0.0, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InternalTranscribeParams params;
    if (c.vad) params.vad_option = "silero";
    std::vector<double> progress;
    int segments = 0;
    const Result r = engine_.transcribe(
        c.audio, params,
        c.null_callback ? InternalSegmentCallback()
                        : [&](InternalTranscribedSegment) { ++segments; },
        [&](const TranscriptionProgress& p) { progress.push_back(p.progress); });
    EXPECT_EQ(r.code, c.expected.code);
    EXPECT_EQ(r.message, c.expected.message);
    EXPECT_EQ(progress, c.progress);
    // Holds for the unknown token as well, although a valid "Hi" comes before it, because no
    // segment goes out until all tokens are decoded.
    EXPECT_EQ(segments, 0);
  }

  // An engine on which load was never called. The null progress callback also covers the rule that
  // progress is optional, unlike the segment callback.
  ExecuTorchEngine empty;
  const Result r = empty.transcribe(
      NonOwningPCMAudioData{one_frame.data(), one_frame.size(), 16000}, {},
      [](InternalTranscribedSegment) {}, nullptr);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "Transcribe failed: model not loaded");
}

TEST_F(ParakeetTranscriptionTest, AStepFailureIsReturnedUnchanged) {
  ScratchDir dir;
  // The warm-up makes joint calls 1 to 3; the transcription's first joint call fails.
  const auto model =
      dir.LegacyModel("m", {.faults = nlohmann::json::array(
                                {{{"method", "joint"}, {"call", 4}, {"error", "Internal"}}})});
  // Needs its own engine, because the one in the fixture already holds the bundle without injected
  // faults.
  ExecuTorchEngine engine;
  ASSERT_EQ(engine.load({model.string(), ""}).code, 0);
  const std::vector<float> audio(4 * kFrameSamples, 0.0f);
  std::vector<double> progress;
  const Result r = engine.transcribe(
      NonOwningPCMAudioData{audio.data(), audio.size(), 16000}, {},
      [](InternalTranscribedSegment) {},
      [&](const TranscriptionProgress& p) { progress.push_back(p.progress); });
  EXPECT_EQ(r.code, 1);
  // The code and message are those of the step, with no "Transcribe failed" prefix added by the
  // offline path.
  EXPECT_EQ(r.message, "Parakeet transcribe step failed: joint execution failed");
  EXPECT_EQ(progress, (std::vector<double>{0.0}));
}

// The hook cancels while the first segment is being delivered. The check before the second segment
// then ends the run with code 0, so one segment of three arrives and 1.0 is never reported.
TEST_F(ParakeetTranscriptionTest, CancelBetweenSegmentsKeepsWhatWasDelivered) {
  const std::vector<uint8_t> wav =
      testing::readFileBytes((kParakeetTestdata / "speech.wav").string());
  Delivered out;
  const Result r =
      Transcribe(NonOwningEncodedAudioData{wav.data(), wav.size()}, out, {},
                 [this](const InternalTranscribedSegment&) { engine_.cancelTranscription(); });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "");
  ASSERT_EQ(out.segments.size(), 1u);
  EXPECT_EQ(out.segments[0].text, "Hello, world.");
  EXPECT_EQ(out.progress, (std::vector<double>{0.0}));

  // A cancel made while nothing runs is forgotten by the next transcription.
  engine_.cancelTranscription();
  Delivered again;
  ASSERT_EQ(Transcribe(NonOwningEncodedAudioData{wav.data(), wav.size()}, again).code, 0);
  EXPECT_EQ(again.segments.size(), 3u);
  EXPECT_EQ(again.progress, (std::vector<double>{0.0, 1.0}));
}

}  // namespace
}  // namespace vocarin
