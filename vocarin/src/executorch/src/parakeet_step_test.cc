/*
 * Checks the windowed Parakeet step against audio whose tokens are known in advance. A speech
 * builder yields both the samples and the expected tokens, a reference program plays the model,
 * and the carried state is compared byte for byte with a formula over the tokens fed so far. The
 * tests cover one window over everything, a stream cut into chunks, carried state and jumps,
 * cancellation, refused inputs and damaged model outputs. Expected text comes from a tokenizer
 * loaded separately from the engine's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "etref/inspect.h"
#include "etref/log_capture.h"
#include "executorch_engine.h"
#include "parakeet_tdt_decoder.h"
#include "parakeet_test_util.h"
#include "pytorch/tokenizers/sentencepiece.h"

namespace vocarin {
namespace {

using executorch::aten::BFloat16;
using testing::kBlank;
using testing::kFrameSamples;
using testing::ProgramOptions;
using testing::ScratchDir;
using testing::SpeechBuilder;
using testing::StateAfter;

// Ids in the vocabulary of the test tokenizer; kHello followed by kWorld decodes to "Hello world".
constexpr int64_t kHello = 22, kWorld = 19, kHi = 23, kYes = 33, kComma = 116, kDot = 111;
constexpr int64_t kLimitToken = 5;  // "▁w"

// Members are destroyed in reverse order, so the engine goes before the scratch folder object that
// supplied its model. A test has to call Load itself; without it the engine holds no model.
class ParakeetStepTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ leaves the function it stands in with a plain return.
  void Load(ProgramOptions options = {}) {
    model_dir_ = dir_.BundleModel("model", options);
    const Result loaded = engine_.load({model_dir_.string(), ""});
    ASSERT_EQ(loaded.code, 0) << loaded.message;
  }

  void SetUp() override {
    ASSERT_EQ(tokenizer_.load((testing::kParakeetTestdata / "tokenizer.model").string()),
              tokenizers::Error::Ok);
  }

  // Valid only after Load, which sets model_dir_. Serves to count the calls made to the program
  // and to open it without the engine.
  std::string program() const { return (model_dir_ / "programs" / "tdt.pte").string(); }

  // The text of `tokens` decoded one after the other from `previous`.
  std::string TextOf(const std::vector<ParakeetToken>& tokens, uint64_t previous) const {
    std::string text;
    for (const ParakeetToken& t : tokens) {
      // Follows the same rule as the step: an id that does not decode adds no text but is still
      // the previous id for the next token.
      auto piece = tokenizer_.decode(previous, t.token_id, false);
      if (piece.ok()) text += *piece;
      previous = t.token_id;
    }
    return text;
  }

  // Cuts a window of `frames` encoder frames starting at `first_frame`; a negative count runs to
  // the end of the samples. The result points into `samples`, which must outlive it. By default
  // everything in the window is committed, with no context, lookahead or carried state, and tests
  // then change single fields.
  static ParakeetStepInput Input(const std::vector<float>& samples, int64_t first_frame = 0,
                                 int64_t frames = -1) {
    ParakeetStepInput in;
    in.data = samples.data() + first_frame * kFrameSamples;
    in.sample_count = frames < 0 ? samples.size() - first_frame * kFrameSamples
                                 : static_cast<size_t>(frames * kFrameSamples);
    in.sample_rate_hz = 16000;
    in.decode_frames = -1;
    in.max_symbols_per_step = 10;
    return in;
  }

  ScratchDir dir_;
  std::filesystem::path model_dir_;
  ExecuTorchEngine engine_;
  tokenizers::SPTokenizer tokenizer_;
};

SpeechBuilder MixedSpeech() {
  // The 10 equals the max_symbols_per_step that Input sets, and the program has to be loaded with
  // the same limit token, or the expected tokens would not match the decode.
  SpeechBuilder s(10, kLimitToken);
  s.Silence(3).Token(kHello, 5).Token(kComma, 1).Repeat(3).Silence(2).Limit(2).Token(kWorld, 9);
  s.Repeat(1).Token(kDot, 2).Silence(4).Token(kHi, 4).Silence(1).Limit(1).Token(kYes, 3);
  s.Repeat(6).Token(kHello, 1).Token(kWorld, 7).Silence(2);
  return s;
}

TEST_F(ParakeetStepTest, OneWindowOverTheWholeAudioGivesTheTokensTheAudioWasBuiltFrom) {
  Load({.params = {{"limit_token", kLimitToken}}});
  const SpeechBuilder speech = MixedSpeech();
  const ParakeetStepResult r = engine_.parakeetTranscribeStep(Input(speech.samples()));
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_TRUE(testing::SameTokens(r.tokens, speech.tokens()))
      << testing::Describe(r.tokens) << "\nexpected " << testing::Describe(speech.tokens());
  // No state was passed in, so the text starts from the beginning-of-sequence token.
  EXPECT_EQ(r.text, TextOf(speech.tokens(), tokenizer_.bos_tok()));
  EXPECT_EQ(r.encoded_len, speech.frames());
  EXPECT_EQ(r.frames_decoded, speech.frames());
  EXPECT_DOUBLE_EQ(r.encoder_frame_seconds, 0.01 * 8.0);
  ASSERT_TRUE(r.state_out.has_value());
  // The expected buffers depend only on the tokens fed to the prediction network, so they can be
  // computed without running the engine.
  const auto expected = StateAfter(testing::Fed(speech.tokens()));
  EXPECT_EQ(r.state_out->h, expected.h);
  EXPECT_EQ(r.state_out->c, expected.c);
  EXPECT_EQ(r.state_out->g_proj, expected.g);
  EXPECT_EQ(r.state_out->decoded_frames, speech.frames());
  EXPECT_EQ(r.state_out->last_token_id, speech.tokens().back().token_id);
  // The prediction network runs once to prime and once per token (the warm-up primed once).
  EXPECT_EQ(etref::call_count(program(), "decoder_step"),
            static_cast<int64_t>(speech.tokens().size()) + 1 + /*warm-up*/ 1);
}

// Windows as the chunked processor cuts them: left context, committed chunk, lookahead. With
// at least one frame of context and four of lookahead every run is seen as in one window.
TEST_F(ParakeetStepTest, WindowedStepsMatchOneWindowOverTheWholeStream) {
  Load({.params = {{"limit_token", kLimitToken}}});
  const SpeechBuilder speech = MixedSpeech();
  const int64_t n = speech.frames();
  struct Geometry {
    int64_t chunk, left, right;
  };
  // The shapes range from a chunk wider than its context to single-frame chunks, so the chunk
  // borders fall at many different places inside the token runs.
  for (const Geometry g :
       std::vector<Geometry>{{10, 5, 5}, {7, 3, 4}, {3, 1, 4}, {1, 1, 6}, {4, 2, 8}}) {
    SCOPED_TRACE("chunk " + std::to_string(g.chunk) + " left " + std::to_string(g.left) +
                 " right " + std::to_string(g.right));
    // Stays empty for the first window, which makes the step begin a new stream.
    std::optional<ParakeetStreamState> state;
    std::vector<ParakeetToken> tokens;
    std::string text;
    for (int64_t start = 0; start < n; start += g.chunk) {
      const int64_t end = std::min(start + g.chunk, n);
      // Context and lookahead are cut at the ends of the stream. With chunk 7, left 3 and right 4,
      // the first window has no context; the second commits frames 7 to 13, starts at frame 4 and
      // is 3 + 7 + 4 = 14 frames long.
      const int64_t left = std::min(g.left, start);
      const int64_t right = std::min(g.right, n - end);
      ParakeetStepInput in = Input(speech.samples(), start - left, left + (end - start) + right);
      in.left_context_frames = left;
      in.decode_frames = end - start;
      // Passes the uncut value on purpose of the geometry: near the end it exceeds the frames in
      // the window, and the step has to limit it to those present.
      in.lookahead_frames = g.right;
      in.state_in = state;
      const ParakeetStepResult r = engine_.parakeetTranscribeStep(in);
      ASSERT_EQ(r.result.code, 0) << "window at " << start << ": " << r.result.message;
      ASSERT_TRUE(r.state_out.has_value());
      tokens.insert(tokens.end(), r.tokens.begin(), r.tokens.end());
      text += r.text;

      // Compared after each window and not just at the end, so a wrong carry shows at the window
      // that caused it. The lookahead must leave no trace in these buffers.
      const auto expected = StateAfter(testing::Fed(tokens));
      EXPECT_EQ(r.state_out->h, expected.h) << "h after window at " << start;
      EXPECT_EQ(r.state_out->c, expected.c) << "c after window at " << start;
      EXPECT_EQ(r.state_out->g_proj, expected.g) << "g after window at " << start;
      EXPECT_EQ(r.state_out->decoded_frames, end);
      // A token near the border can jump beyond the committed range; the frames still to be
      // skipped must be carried or the next window would decode them.
      EXPECT_EQ(r.state_out->time_jump_frames, speech.JumpPast(end)) << "window at " << start;

      // The lookahead should yield the tokens emitted from `end` up to the end of the window, with
      // their text continuing from the last committed token.
      std::vector<ParakeetToken> ahead;
      for (const ParakeetToken& t : speech.tokens()) {
        if (t.frame_index >= end && t.frame_index < end + right) ahead.push_back(t);
      }
      EXPECT_EQ(r.speculative_text, TextOf(ahead, r.state_out->last_token_id))
          << "window at " << start;
      state = r.state_out;
    }
    // Frame indices count from the start of the stream, so tokens gathered from all windows
    // compare directly with the builder's.
    EXPECT_TRUE(testing::SameTokens(tokens, speech.tokens()))
        << testing::Describe(tokens) << "\nexpected " << testing::Describe(speech.tokens());
    EXPECT_EQ(text, TextOf(speech.tokens(), tokenizer_.bos_tok()));
  }
}

// The state carried in BFloat16 (prediction network and joint) follows the same formula.
TEST_F(ParakeetStepTest, CarriesBFloat16StateBytes) {
  // Both dtypes are set because the state spans two methods: h and c use the dtype of the
  // decoder_step inputs, g_proj that of the joint input.
  Load({.joint_dtype = "BFloat16", .state_dtype = "BFloat16"});
  SpeechBuilder speech;
  speech.Silence(2).Token(kHello, 3).Token(kWorld, 2).Repeat(2).Silence(1);
  // Covers frames 0 to 4: two of silence and the three of kHello, so the cut falls exactly between
  // the two words.
  ParakeetStepInput first = Input(speech.samples(), 0, 5);
  const ParakeetStepResult a = engine_.parakeetTranscribeStep(first);
  ASSERT_EQ(a.result.code, 0) << a.result.message;
  // Starts at frame 4 with one frame of context, so committing resumes at frame 5, right where the
  // first step ended.
  ParakeetStepInput second = Input(speech.samples(), 4);
  second.left_context_frames = 1;
  second.state_in = a.state_out;
  const ParakeetStepResult b = engine_.parakeetTranscribeStep(second);
  ASSERT_EQ(b.result.code, 0) << b.result.message;
  const auto expected = StateAfter<BFloat16, BFloat16>(testing::Fed(speech.tokens()));
  EXPECT_EQ(b.state_out->h, expected.h);
  EXPECT_EQ(b.state_out->c, expected.c);
  EXPECT_EQ(b.state_out->g_proj, expected.g);
  std::vector<ParakeetToken> all = a.tokens;
  all.insert(all.end(), b.tokens.begin(), b.tokens.end());
  EXPECT_TRUE(testing::SameTokens(all, speech.tokens())) << testing::Describe(all);
}

// One row of the EdgeCases table: the audio, the program to run it on, a change to the input, and
// either the expected error or a check of the successful result.
struct EdgeCase {
  std::string name;
  SpeechBuilder speech;
  ProgramOptions program;
  // Adjusts the input of the first step (the whole audio by default).
  std::function<void(ParakeetStepInput&)> input = [](ParakeetStepInput&) {};
  // Checks the result; empty: expect code 0 and the builder's tokens.
  std::string error;
  // Receives the case as well, so that it can compare against the tokens of that case's own
  // builder.
  std::function<void(const ParakeetStepResult&, const EdgeCase&)> check;
};

TEST_F(ParakeetStepTest, EdgeCases) {
  using etref::parakeet::kBadDuration5Symbol;
  using etref::parakeet::kBadDurationNegSymbol;
  // Each expected error is this prefix plus the reason, compared as a whole string.
  const std::string failed = "Parakeet transcribe step failed: ";
  std::vector<EdgeCase> cases;
  // The duration table has five entries, 0 to 4, so 5 is the first index past its end and -1 in
  // the next case is the first before it.
  cases.push_back({"duration index 5",
                   SpeechBuilder().Token(kHi, 2).Symbol(kBadDuration5Symbol, 1),
                   {},
                   {},
                   failed + "Invalid duration index from joint",
                   {}});
  cases.push_back({"duration index -1",
                   SpeechBuilder().Symbol(kBadDurationNegSymbol, 2),
                   {},
                   {},
                   failed + "Invalid duration index from joint",
                   {}});
  // A limit token equal to the blank is a blank of duration 0: one frame per call.
  cases.push_back({"blank of duration 0 advances one frame",
                   SpeechBuilder(10, kBlank).Limit(3).Token(kYes, 1),
                   {.params = {{"limit_token", kBlank}}},
                   {},
                   {},
                   [](const ParakeetStepResult& r, const EdgeCase& c) {
                     EXPECT_TRUE(testing::SameTokens(r.tokens, c.speech.tokens()));
                   }});
  // Frame 0 is silent, frames 1 and 2 each use up the ten symbols allowed without advancing, and
  // kHi follows at frame 3: 10 + 10 + 1 = 21 tokens.
  cases.push_back({"symbol limit then an advance",
                   SpeechBuilder(10, kLimitToken).Silence(1).Limit(2).Token(kHi, 1),
                   {.params = {{"limit_token", kLimitToken}}},
                   {},
                   {},
                   [](const ParakeetStepResult& r, const EdgeCase&) {
                     // Has to be an ASSERT: it leaves the lambda before the indexing below could
                     // run past a shorter list.
                     ASSERT_EQ(r.tokens.size(), 21u);
                     for (int k = 0; k < 10; ++k) {
                       EXPECT_EQ(r.tokens[k].frame_index, 1);
                       EXPECT_EQ(r.tokens[10 + k].frame_index, 2);
                       EXPECT_EQ(r.tokens[k].duration, 0);
                     }
                     EXPECT_EQ(r.tokens[20].frame_index, 3);
                   }});
  // The token is emitted at frame 4 with duration 4, so decoding would go on at frame 8. The
  // committed range ends at 5, which leaves a jump of 8 - 5 = 3.
  cases.push_back({"duration 4 at the last frame jumps three frames past the range",
                   SpeechBuilder().Silence(4).Token(kHello, 6).Silence(1),
                   {},
                   [](ParakeetStepInput& in) {
                     in.decode_frames = 5;
                     in.lookahead_frames = 0;
                   },
                   {},
                   [](const ParakeetStepResult& r, const EdgeCase&) {
                     ASSERT_EQ(r.tokens.size(), 1u);
                     EXPECT_EQ(r.tokens[0].frame_index, 4);
                     EXPECT_EQ(r.tokens[0].duration, 4);
                     EXPECT_EQ(r.state_out->time_jump_frames, 3);
                     EXPECT_EQ(r.state_out->decoded_frames, 5);
                   }});
  cases.push_back({"window geometry: 120 frames, context 50, commit 25, lookahead 100",
                   [] {
                     SpeechBuilder s;
                     // 24 tokens of 5 frames make the 120 frames, with emissions at 0, 5, 10 and
                     // so on; alternating ids keep neighbouring tokens distinct.
                     for (int i = 0; i < 24; ++i) s.Token(i % 2 ? kHi : kYes, 5);
                     return s;
                   }(),
                   {},
                   [](ParakeetStepInput& in) {
                     in.left_context_frames = 50;
                     in.decode_frames = 25;
                     in.lookahead_frames = 100;
                   },
                   {},
                   [&](const ParakeetStepResult& r, const EdgeCase& c) {
                     EXPECT_EQ(r.encoded_len, 120);
                     EXPECT_EQ(r.frames_decoded, 25);
                     std::vector<ParakeetToken> committed, ahead;
                     for (ParakeetToken t : c.speech.tokens()) {
                       // Frames 50 to 74 are the committed range and hold the five tokens at 50,
                       // 55, 60, 65 and 70. The rest, from 75 to 119, is 45 frames, less than the
                       // lookahead of 100 asked for.
                       if (t.frame_index >= 50 && t.frame_index < 75) {
                         t.frame_index -= 50;  // counted from the first decoded frame
                         committed.push_back(t);
                       } else if (t.frame_index >= 75) {
                         ahead.push_back(t);
                       }
                     }
                     EXPECT_EQ(ahead.size(), 9u);  // 45 speculative frames, one token per 5
                     EXPECT_TRUE(testing::SameTokens(r.tokens, committed))
                         << testing::Describe(r.tokens);
                     EXPECT_EQ(r.speculative_text, TextOf(ahead, committed.back().token_id));
                   }});
  cases.push_back({"sample rate other than the model's",
                   SpeechBuilder().Token(kHi, 1),
                   {},
                   [](ParakeetStepInput& in) { in.sample_rate_hz = 8000; },
                   failed + "expected sample_rate_hz=16000, got 8000",
                   {}});
  // h and c get the sizes this model expects, so that only the four-element g_proj can be the
  // reason for the refusal.
  cases.push_back({"state made for another model",
                   SpeechBuilder().Token(kHi, 1),
                   {},
                   [](ParakeetStepInput& in) {
                     ParakeetStreamState state;
                     const auto formula = StateAfter(testing::Fed({}));
                     state.h = formula.h;
                     state.c = formula.c;
                     state.g_proj.assign(4 * sizeof(float), 0);
                     in.state_in = state;
                   },
                   failed + "Invalid streaming state: g_proj size mismatch",
                   {}});
  // The offset makes the encoder claim one frame more than its output tensor has, which must be
  // refused before that frame is read.
  cases.push_back({"encoder reports more frames than it holds",
                   SpeechBuilder().Token(kHi, 2),
                   {.params = {{"encoder_len_offset", 1}}},
                   {},
                   failed + "encoder_len exceeds f_proj time dimension",
                   {}});
  // Has neither an error nor a check, so it goes through the default comparison at the end of the
  // loop: the builder's tokens and all 3 + 9 = 12 frames decoded.
  cases.push_back({"decode everything after no context",
                   SpeechBuilder().Token(kHi, 3).Silence(9),
                   {},
                   {},
                   {},
                   {}});
  // The data pointer stays valid; a zero count alone must be refused.
  cases.push_back({"empty window",
                   SpeechBuilder().Token(kHi, 1),
                   {},
                   [](ParakeetStepInput& in) { in.sample_count = 0; },
                   failed + "empty audio window",
                   {}});
  cases.push_back({"negative lookahead",
                   SpeechBuilder().Token(kHi, 1),
                   {},
                   [](ParakeetStepInput& in) { in.lookahead_frames = -1; },
                   failed + "lookahead_frames < 0",
                   {}});
  // The audio is two frames long, so three frames of context leave a range that would start past
  // the end. The next case asks to commit three of the same two frames.
  cases.push_back({"context past the window",
                   SpeechBuilder().Token(kHi, 2),
                   {},
                   [](ParakeetStepInput& in) { in.left_context_frames = 3; },
                   failed + "left_context_frames exceeds encoded_len",
                   {}});
  cases.push_back({"commit past the window",
                   SpeechBuilder().Token(kHi, 2),
                   {},
                   [](ParakeetStepInput& in) { in.decode_frames = 3; },
                   failed + "decode_frames exceeds available frames",
                   {}});
  cases.push_back({"no symbol budget",
                   SpeechBuilder().Token(kHi, 2),
                   {},
                   [](ParakeetStepInput& in) { in.max_symbols_per_step = 0; },
                   failed + "max_symbols_per_step must be > 0",
                   {}});

  int index = 0;
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder, model and engine, so no state or loaded program passes from
    // one case to another.
    ScratchDir dir;
    const auto model = dir.BundleModel("m" + std::to_string(index++), c.program);
    ExecuTorchEngine engine;
    ParakeetStepInput in = Input(c.speech.samples());
    // A case written with {} holds an empty function, not the default one declared in the struct,
    // and calling an empty std::function throws.
    if (c.input) c.input(in);
    // Faulty programs fail the warm-up too; their steps run on a program loaded around it.
    Result loaded = engine.load({model.string(), ""});
    if (loaded.code != 0) {
      // A load may fail only in a case that expects an error, and the warm-up must then report
      // that same error behind its own prefix.
      ASSERT_FALSE(c.error.empty()) << loaded.message;
      EXPECT_EQ(loaded.message,
                "ExecuTorch model load failed: Warmup transcription failed: " + c.error);
      continue;
    }
    const ParakeetStepResult r = engine.parakeetTranscribeStep(in);
    if (!c.error.empty()) {
      EXPECT_EQ(r.result.code, 1);
      EXPECT_EQ(r.result.message, c.error);
      // A failed step must return no partial output, so a caller cannot carry on from a half-made
      // state.
      EXPECT_FALSE(r.state_out.has_value());
      EXPECT_TRUE(r.tokens.empty());
      EXPECT_TRUE(r.text.empty());
      continue;
    }
    ASSERT_EQ(r.result.code, 0) << r.result.message;
    ASSERT_TRUE(r.state_out.has_value());
    if (c.check) {
      c.check(r, c);
    } else {
      EXPECT_TRUE(testing::SameTokens(r.tokens, c.speech.tokens())) << testing::Describe(r.tokens);
      EXPECT_EQ(r.frames_decoded, c.speech.frames());
    }
  }
}

TEST_F(ParakeetStepTest, NothingToCommitKeepsTheCarriedState) {
  Load();
  SpeechBuilder speech;
  speech.Token(kHello, 6).Silence(2);
  ParakeetStepInput first = Input(speech.samples(), 0, 8);
  // kHello is emitted at frame 0 with duration 4, so decoding would resume at frame 4: three
  // frames past a committed range of one.
  first.decode_frames = 1;
  const ParakeetStepResult a = engine_.parakeetTranscribeStep(first);
  ASSERT_EQ(a.result.code, 0) << a.result.message;
  ASSERT_EQ(a.state_out->time_jump_frames, 3);
  ParakeetStepInput idle = Input(speech.samples(), 0, 8);
  idle.left_context_frames = 1;
  // Zero committed frames is a valid request. Nothing is decoded, so buffers, jump and last id
  // must come back as they went in, and decoded_frames stays 1 + 0.
  idle.decode_frames = 0;
  idle.state_in = a.state_out;
  const ParakeetStepResult b = engine_.parakeetTranscribeStep(idle);
  ASSERT_EQ(b.result.code, 0) << b.result.message;
  EXPECT_TRUE(b.tokens.empty());
  EXPECT_TRUE(b.text.empty());
  EXPECT_TRUE(b.speculative_text.empty());
  EXPECT_EQ(b.state_out->h, a.state_out->h);
  EXPECT_EQ(b.state_out->c, a.state_out->c);
  EXPECT_EQ(b.state_out->g_proj, a.state_out->g_proj);
  EXPECT_EQ(b.state_out->decoded_frames, 1);
  EXPECT_EQ(b.state_out->time_jump_frames, 3);
  EXPECT_EQ(b.state_out->last_token_id, static_cast<uint64_t>(kHello));

  // A jump past a whole range of two frames carries the remainder.
  ParakeetStepInput two = idle;
  // The carried jump of 3 covers both frames, so no token appears and 3 - 2 = 1 frame is still to
  // be skipped; decoded_frames becomes 1 + 2 = 3.
  two.decode_frames = 2;
  const ParakeetStepResult c = engine_.parakeetTranscribeStep(two);
  ASSERT_EQ(c.result.code, 0) << c.result.message;
  EXPECT_TRUE(c.tokens.empty());
  EXPECT_EQ(c.state_out->time_jump_frames, 1);
  EXPECT_EQ(c.state_out->decoded_frames, 3);
}

// A cancel seen before the first joint call: the step succeeds with nothing decoded and a
// state that claims the whole range.
TEST_F(ParakeetStepTest, CancelClaimsTheWholeRange) {
  Load();
  SpeechBuilder speech;
  speech.Token(kHello, 6).Token(kWorld, 3);
  ParakeetStepInput in = Input(speech.samples());
  in.decode_frames = 5;
  in.lookahead_frames = 4;
  const std::atomic<bool> stop{true};  // asked to stop before the first joint call
  // Uses the overload that takes a check, since the other one makes its own ticket and would not
  // see this flag.
  const ParakeetStepResult r = engine_.parakeetTranscribeStepImpl(in, CancelCheck(&stop));
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  EXPECT_TRUE(r.tokens.empty());
  EXPECT_TRUE(r.text.empty());
  // The lookahead gets the same check as the committed pass, so it yields no text either.
  EXPECT_TRUE(r.speculative_text.empty());
  EXPECT_EQ(r.state_out->decoded_frames, 5);
  EXPECT_EQ(r.state_out->time_jump_frames, 0);

  // A cancel made before a step started does not reach it.
  engine_.cancelTranscription();
  const ParakeetStepResult again = engine_.parakeetTranscribeStep(in);
  ASSERT_EQ(again.result.code, 0);
  // Five frames are committed: kHello falls at frame 0, while kWorld starts at frame 6 and so
  // belongs to the lookahead.
  EXPECT_EQ(again.tokens.size(), 1u);
}

TEST_F(ParakeetStepTest, InputDtypesComeFromMethodMetadata) {
  Load({.joint_dtype = "BFloat16"});
  // Opens the program directly, apart from the engine, because the function under test takes a
  // module and reads only the description of its methods.
  executorch::extension::Module module(program(), executorch::extension::Module::LoadMode::Mmap);
  ASSERT_EQ(module.load(), executorch::runtime::Error::Ok);
  auto f = getInputScalarType(module, "joint", 0);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, executorch::aten::ScalarType::BFloat16);
  // Only joint_dtype was changed, so the decoder_step state input must still report Float.
  auto h = getInputScalarType(module, "decoder_step", 1);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, executorch::aten::ScalarType::Float);

  // Created before the failing lookups so that it sees the messages they log.
  etref::LogCapture logs;
  // The joint has two inputs, 0 and 1, so index 2 is the first one out of range.
  auto past = getInputScalarType(module, "joint", 2);
  EXPECT_EQ(past.error(), executorch::runtime::Error::InvalidArgument);
  EXPECT_TRUE(logs.contains(executorch::runtime::LogLevel::Error,
                            "Method joint has 2 inputs, but requested index 2",
                            "getInputScalarType"));
  auto missing = getInputScalarType(module, "absent", 0);
  EXPECT_FALSE(missing.ok());
  EXPECT_TRUE(logs.contains(executorch::runtime::LogLevel::Error,
                            "Failed to get method metadata for absent", "getInputScalarType"));
}

TEST_F(ParakeetStepTest, RefusesWithoutAParakeetModel) {
  // The window itself is acceptable, which leaves the absent model as the only reason to refuse;
  // Load is deliberately not called.
  const std::vector<float> audio(1280, 0.0f);
  const ParakeetStepResult r = engine_.parakeetTranscribeStep(Input(audio));
  EXPECT_EQ(r.result.code, 1);
  EXPECT_EQ(r.result.message, "Parakeet transcribe step failed: model not loaded");
}

// A token id outside the vocabulary has no text: the step drops it (offline transcription
// fails on it).
TEST_F(ParakeetStepTest, DropsTheTextOfATokenOutsideTheVocabulary) {
  Load();
  SpeechBuilder speech;
  speech.Token(kHello, 2).Token(500, 2).Token(kWorld, 2);
  const ParakeetStepResult r = engine_.parakeetTranscribeStep(Input(speech.samples()));
  ASSERT_EQ(r.result.code, 0) << r.result.message;
  // The unknown id 500 still counts as a token and takes part in decoding; only its text is left
  // out.
  EXPECT_EQ(r.tokens.size(), 3u);
  EXPECT_EQ(r.text, "Hello world");
}

// Model outputs are checked for kind, dtype and size before they are read: a short or mistyped
// output fails the method's call instead of reading past its buffer.
TEST_F(ParakeetStepTest, FaultyOutputsFailTheirMethod) {
  // The warm-up makes calls 1 of preprocessor, encoder and decoder_step and calls 1 to 3 of
  // joint; the step under test makes the next ones.
  struct Fault {
    std::string name;
    // Passed to the reference program as it stands: the method and which of its calls to damage,
    // then the kind of damage and the output it applies to, or an error to return.
    nlohmann::json fault;
    std::string reason;
  };
  // Since the warm-up takes the earlier calls, call 2 of preprocessor, encoder or decoder_step is
  // the first one of the tested step, call 3 of decoder_step is the one after the first token, and
  // call 4 of joint is the step's first.
  const std::vector<Fault> faults = {
      {"feature length not a tensor",
       {{"method", "preprocessor"}, {"call", 2}, {"output", "non_tensor"}, {"index", 1}},
       "preprocessor execution failed"},
      {"preprocessor without outputs",
       {{"method", "preprocessor"}, {"call", 2}, {"output", "none"}},
       "preprocessor execution failed"},
      {"encoded length not Long",
       {{"method", "encoder"}, {"call", 2}, {"output", "wrong_dtype"}, {"index", 1}},
       "encoder execution failed"},
      {"encoded length empty",
       {{"method", "encoder"},
        {"call", 2},
        {"output", "too_few_elements"},
        {"index", 1},
        {"elements", 0}},
       "encoder execution failed"},
      {"f_proj not a tensor",
       {{"method", "encoder"}, {"call", 2}, {"output", "non_tensor"}, {"index", 0}},
       "encoder execution failed"},
      {"f_proj of rank 2",
       {{"method", "encoder"}, {"call", 2}, {"output", "wrong_rank"}, {"index", 0}, {"rank", 2}},
       "Expected f_proj shape [1, T, C] for TDT decoding"},
      {"f_proj in another dtype than the joint's f",
       {{"method", "encoder"}, {"call", 2}, {"output", "wrong_dtype"}, {"index", 0}},
       "joint execution failed"},
      {"priming h short",
       {{"method", "decoder_step"}, {"call", 2}, {"output", "too_few_elements"}, {"index", 1}},
       "decoder_step (SOS) execution failed"},
      {"priming g mistyped",
       {{"method", "decoder_step"}, {"call", 2}, {"output", "wrong_dtype"}, {"index", 0}},
       "decoder_step (SOS) execution failed"},
      {"priming g short: wrapped by its real size, which the joint refuses",
       {{"method", "decoder_step"},
        {"call", 2},
        {"output", "too_few_elements"},
        {"index", 0},
        {"elements", 2}},
       "joint execution failed"},
      {"c not a tensor",
       {{"method", "decoder_step"}, {"call", 3}, {"output", "non_tensor"}, {"index", 2}},
       "decoder_step execution failed"},
      {"g short after a token",
       {{"method", "decoder_step"}, {"call", 3}, {"output", "too_few_elements"}, {"index", 0}},
       "decoder_step execution failed"},
      {"decoder_step error",
       {{"method", "decoder_step"}, {"call", 3}, {"error", "Internal"}},
       "decoder_step execution failed"},
      {"token empty",
       {{"method", "joint"},
        {"call", 4},
        {"output", "too_few_elements"},
        {"index", 0},
        {"elements", 0}},
       "joint execution failed"},
      {"duration not Long",
       {{"method", "joint"}, {"call", 4}, {"output", "wrong_dtype"}, {"index", 1}},
       "joint execution failed"},
      {"duration not a tensor",
       {{"method", "joint"}, {"call", 4}, {"output", "non_tensor"}, {"index", 1}},
       "joint execution failed"},
      {"joint without outputs",
       {{"method", "joint"}, {"call", 4}, {"output", "none"}},
       "joint execution failed"},
      {"joint error",
       {{"method", "joint"}, {"call", 4}, {"error", "Internal"}},
       "joint execution failed"},
  };
  SpeechBuilder speech;
  // The audio starts with a token, so the step reaches decoder_step call 3 at its first frame.
  speech.Token(kHi, 2).Token(kYes, 2);
  int index = 0;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    ScratchDir dir;
    const auto model = dir.BundleModel("m" + std::to_string(index++),
                                       {.faults = nlohmann::json::array({f.fault})});
    ExecuTorchEngine engine;
    const Result loaded = engine.load({model.string(), ""});
    // The load has to succeed: the faults are aimed at calls after the warm-up, and a failure here
    // would mean the call numbers no longer fit.
    ASSERT_EQ(loaded.code, 0) << loaded.message;
    // Started after the load, so that only messages from the tested step are searched.
    etref::LogCapture logs;
    const ParakeetStepResult r = engine.parakeetTranscribeStep(Input(speech.samples()));
    EXPECT_EQ(r.result.code, 1);
    EXPECT_EQ(r.result.message, "Parakeet transcribe step failed: " + f.reason);
    EXPECT_FALSE(r.state_out.has_value());
    // These faults all show at the step's first joint call, whether the joint's own output or one
    // of its inputs is damaged, so the logged frame is 0.
    if (f.reason == "joint execution failed") {
      EXPECT_TRUE(logs.contains(executorch::runtime::LogLevel::Error, "joint failed at t=0",
                                "greedyDecodeExecutorchTdt"));
    }
  }
}

}  // namespace
}  // namespace vocarin
