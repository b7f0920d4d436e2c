// Sessions, the primed-state cache, chunk planning, stream start and the stream threads, on the
// tiny checkpoint.
#include "session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "synth.h"
#include "synth_test_util.h"
#include "test_watchdog.h"

namespace talvo::synth {
namespace {

using namespace std::chrono_literals;
using stream_control::SpeechStream;
using talvo::testing::Watchdog;
using testing::AddVoice;
using testing::LetterTokenizer;
using testing::MakeTinySynth;
using testing::TinyOf;

constexpr float kNeverEos = std::numeric_limits<float>::infinity();
constexpr float kAlwaysEos = -std::numeric_limits<float>::infinity();
constexpr std::size_t kHop = 16;  // samples per frame of the tiny codec

Resolved Options(std::optional<std::string> voice = std::nullopt, bool guidance = false) {
  Resolved r;
  r.voice = std::move(voice);
  r.guidance = guidance;
  r.cfg_coef = guidance ? 2.0f : 1.0f;
  r.seed = 1;
  r.max_chunk_tokens = 50;
  r.temperature = 0.3f;
  return r;
}

struct Drained {
  std::vector<std::vector<float>> chunks;
  std::optional<std::string> error;
  std::size_t samples() const {
    std::size_t n = 0;
    for (const auto& c : chunks) n += c.size();
    return n;
  }
  std::vector<float> all() const {
    std::vector<float> v;
    for (const auto& c : chunks) v.insert(v.end(), c.begin(), c.end());
    return v;
  }
};

Drained Drain(SpeechStream& s) {
  Drained d;
  for (;;) {
    auto n = s.next();
    if (!n) {
      d.error = n.error().to_string();
      return d;
    }
    if (!n->has_value()) return d;
    d.chunks.push_back(std::move(**n));
  }
}

std::unique_ptr<Rng> Noise(std::uint64_t seed = 1) { return *make_noise(seed, 0.3f); }

std::vector<uint32_t> Ids(std::size_t n) {
  std::vector<uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = 5 + i % 5;
  return ids;
}

// ---- sessions and the primed cache ----------------------------------------------------------

TEST(Session, UsesThePrimedEntryOfItsVoiceAndGuidance) {
  auto s = MakeTinySynth();
  AddVoice(*s, "a", 3);
  AddVoice(*s, "b", 7);
  auto first = s->session_at(Options("a"), 100);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_EQ(first->primed_len, 4u);  // three frames after the audio sink
  EXPECT_TRUE(s->primed.contains("a", false));
  EXPECT_FALSE(s->primed.contains("a", true));

  // Plant b's primed state under a's key: a second session of a must come from the cache.
  auto b = s->session_at(Options("b"), 100);
  ASSERT_TRUE(b.has_value());
  s->primed.insert("a", false, *s->primed.find("b", false));
  auto second = s->session_at(Options("a"), 100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->primed_len, 8u);
  EXPECT_EQ(second->seq_budget(), 100u);
}

TEST(Session, SeventeenthVoiceEmptiesAFullCache) {
  auto s = MakeTinySynth();
  for (int i = 0; i < 17; ++i) {
    const std::string name = "v" + std::to_string(100 + i);
    AddVoice(*s, name, 2, static_cast<float>(i));
    ASSERT_TRUE(s->session_at(Options(name), 50).has_value());
    EXPECT_EQ(s->primed.size(), i < 16 ? static_cast<std::size_t>(i + 1) : 1u);
  }
  EXPECT_TRUE(s->primed.contains("v116", false));
}

TEST(Session, ForgetDropsBothGuidanceEntriesOfOneNameOnly) {
  auto s = MakeTinySynth();
  AddVoice(*s, "a", 2);
  AddVoice(*s, "ab", 2);
  for (const char* n : {"a", "ab"}) {
    for (bool g : {false, true}) ASSERT_TRUE(s->session_at(Options(n, g), 40).has_value());
  }
  s->forget_primed("a");
  EXPECT_EQ(s->primed.size(), 2u);
  EXPECT_TRUE(s->primed.contains("ab", false));
  EXPECT_TRUE(s->primed.contains("ab", true));
  // Registering again under a name drops that name's entries too.
  AddVoice(*s, "ab", 3);
  EXPECT_EQ(s->primed.size(), 0u);
}

TEST(Session, RefusesPromptsAndVoicesItCannotPrime) {
  auto s = MakeTinySynth();
  AddVoice(*s, "long", 99);
  auto r = s->session_at(Options("long"), 100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "the voice prompt alone is 100 frames, which does not fit a KV budget of 100; build "
            "the session with a larger max_seq_len, or use a shorter voice prompt");
  EXPECT_TRUE(s->session_at(Options("long"), 101).has_value());

  auto unknown = s->session_at(Options("zed"), 100);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().to_string(), "no voice 'zed' is registered; this model has long");

  // A null branch conditioned on silence needs the voice's source audio.
  s->config_.cfg_null_audio_empty = false;
  auto cfg = s->session_at(Options("long", true), 200);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().to_string(),
            "this model conditions its CFG null branch on silence (cfg_null_audio_empty=false), "
            "which needs the voice's source audio. Register the voice with add_voice_from_pcm "
            "instead of a precomputed embedding, or disable CFG.");
  EXPECT_FALSE(s->primed.contains("long", true));
  auto baked = MakeTinySynth(TinyOf(std::nullopt, false, true));
  baked->config_.cfg_null_audio_empty = false;
  auto b = baked->session_at(Options("alice", true), 200);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().to_string(),
            "this checkpoint has baked-in voices, which do not support CFG: disable it (cfg_coef "
            "of 1.0 or unset)");
}

// A stream's copies of the session's state write into the session's own buffers, right after
// the primed positions: starting a stream copies no history.
TEST(Session, StreamsWriteIntoTheSessionsBuffersAfterThePrimedPositions) {
  for (bool inline_ : {false, true}) {
    auto s = MakeTinySynth(TinyOf(kAlwaysEos, inline_));
    AddVoice(*s, "a", 3);
    auto session = s->session_at(Options("a", true), 400);
    ASSERT_TRUE(session.has_value());
    std::vector<const StreamingMHAState*> layers;
    for (const TTSState* state : {&session->state, &session->null_branch->state}) {
      for (const auto& layer : state->transformer.layers) {
        layers.push_back(&std::get<StreamingMHAState>(layer));
      }
    }
    const std::vector<float> zeros(4 * 2 * 16, 0.0f);
    std::vector<std::shared_ptr<const tensor::Storage>> storage;
    std::vector<std::vector<float>> primed;
    for (const StreamingMHAState* kv : layers) {
      storage.push_back(kv->k.storage());
      primed.push_back(*kv->k.narrow(1, 0, kv->filled)->to_vec());
      ASSERT_EQ(*kv->k.narrow(1, kv->filled, 4)->to_vec(), zeros);
    }
    auto st = session->stream_tokens(Ids(3), 0, Noise());
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(Drain(*st).error, std::nullopt);
    for (std::size_t i = 0; i < layers.size(); ++i) {
      const StreamingMHAState& kv = *layers[i];
      EXPECT_EQ(kv.k.storage(), storage[i]);
      EXPECT_EQ(*kv.k.narrow(1, 0, kv.filled)->to_vec(), primed[i]);
      EXPECT_NE(*kv.k.narrow(1, kv.filled, 4)->to_vec(), zeros) << "inline " << inline_;
    }
  }
}

TEST(Session, WithoutAnyVoiceIsPrimedDirectlyAndNotCached) {
  auto s = MakeTinySynth();
  auto r = s->session_at(Options(std::nullopt, true), 64);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->primed_len, 1u);  // the dropped audio sink
  EXPECT_TRUE(r->null_branch.has_value());
  EXPECT_EQ(s->primed.size(), 0u);
}

// ---- planning and stream start --------------------------------------------------------------

TEST(PlanChunks, EnforcesTheTextLimits) {
  const LetterTokenizer tok;
  const preprocess::Normalize none;
  EXPECT_TRUE(plan_chunks(&tok, std::string(8191, 'a') + ".", 50, none, 12.5, std::nullopt)
                  .error()
                  .to_string() == "TTS segment exceeds 512 tokens");
  EXPECT_EQ(
      plan_chunks(&tok, std::string(8193, 'a'), 50, none, 12.5, std::nullopt).error().to_string(),
      "TTS segment exceeds 8192 bytes");
  EXPECT_EQ(plan_chunks(nullptr, "tea.", 50, none, 12.5, std::nullopt).error().to_string(),
            "this model was loaded without a tokenizer; pass one to SynthBuilder::tokenizer, or "
            "use the lower-level TTSModel API with pre-tokenized input");
  EXPECT_EQ(plan_chunks(&tok, "  ", 50, none, 12.5, std::nullopt).error().to_string(),
            "nothing to synthesize: the text is empty");
  auto ok = plan_chunks(&tok, "tea sat. a toast. oats.", 8, none, 12.5, std::nullopt);
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_GE(ok->size(), 2u);
}

TEST(PlanChunks, ExactlyTheByteLimitPasses) {
  // 8192 bytes that are few tokens: the tokenizer here is one id per byte, so count a text of
  // 8192 bytes as over the token limit instead of the byte limit.
  const LetterTokenizer tok;
  auto r = plan_chunks(&tok, std::string(8192, 'a'), 50, {}, 12.5, std::nullopt);
  EXPECT_EQ(r.error().to_string(), "TTS segment exceeds 512 tokens");
}

TEST(TokenCap, CountsTheTextSinkAndTheFrameBudget) {
  auto s = MakeTinySynth();
  // 188 tokens at 12.5 frames a second take 188 + 1 + 809 positions; without the sink they
  // would seem to fit 997.
  EXPECT_EQ(token_cap(*s->model, 12.5, 1000), 188u);
  EXPECT_EQ(token_cap(*s->model, 12.5, 998), 188u);
  EXPECT_EQ(token_cap(*s->model, 12.5, 997), 187u);
  EXPECT_EQ(token_cap(*s->model, 12.5, 0), std::nullopt);
  EXPECT_EQ(frame_budget(12.5, 30), 150u);
  EXPECT_EQ(frame_budget(12.5, 512), 2159u);
}

TEST(StreamStart, RefusesChunksOverTheNativeAndKvLimits) {
  auto s = MakeTinySynth(TinyOf(kAlwaysEos));
  auto session = s->session_at(Options(), 4000);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->stream_tokens({}, 0, Noise()).error().to_string(),
            "nothing to synthesize: no tokens");
  EXPECT_EQ(session->stream_tokens(Ids(513), 0, Noise()).error().to_string(),
            "TTS segment exceeds native token/frame budget");
  // 30 ids at 100 frames a second: a budget of 1200 frames; sink + 30 + 1200 after 1 primed.
  auto tight = s->session_at(Options(), 1 + 31 + 1200);
  ASSERT_TRUE(tight.has_value());
  {
    auto ok = tight->stream_tokens(Ids(30), 0, Noise());
    ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
    EXPECT_EQ(Drain(*ok).samples(), kHop);
  }
  auto short_by_one = s->session_at(Options(), 1 + 31 + 1200 - 1);
  EXPECT_EQ(short_by_one->stream_tokens(Ids(30), 0, Noise()).error().to_string(),
            "needs a KV budget of 1232 but the session was primed with 1231; build the session "
            "with a larger max_seq_len, or split the text");
  EXPECT_FALSE(short_by_one->in_flight->load());
  // No free position at all: no cap, and any text fails on the budget ("Tea." is 4 ids and
  // 334 frames, after the sink and the primed position).
  auto full = s->session_at(Options(), 1);
  EXPECT_EQ(full->stream("tea.").error().to_string(),
            "needs a KV budget of 340 but the session was primed with 1; build the session with "
            "a larger max_seq_len, or split the text");
}

TEST(StreamStart, OneStreamAtATimePerSession) {
  Watchdog watchdog(20s);
  auto s = MakeTinySynth(TinyOf(kNeverEos));
  auto session = s->session_at(Options(), 2000);
  ASSERT_TRUE(session.has_value());
  {
    auto first = session->stream_tokens(Ids(10), 0, Noise());
    ASSERT_TRUE(first.has_value());
    auto second = session->stream_tokens(Ids(10), 0, Noise());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().to_string(),
              "a generation is already in flight on this session; finish or drop that "
              "SpeechStream first, or build a second session");
  }  // dropping the first stream cancels it and waits for its threads
  auto third = session->stream_tokens(Ids(10), 0, Noise());
  EXPECT_TRUE(third.has_value());
}

TEST(StreamStart, StartsThreeThreadsOnTheCpuAndTwoInline) {
  for (bool inline_ : {false, true}) {
    auto s = MakeTinySynth(TinyOf(kAlwaysEos, inline_));
    auto session = s->session_at(Options(), 500);
    std::atomic<int> started{0};
    const Spawner counting = [&](std::function<void()> body) {
      ++started;
      return Thread::spawn(std::move(body));
    };
    {
      std::vector<plan::Chunk> chunks(1);
      chunks[0].tokens = Ids(5);
      chunks[0].max_frames = 10;
      auto st = stream_chunks(*session, std::move(chunks), Noise(), counting);
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(Drain(*st).samples(), kHop);
    }
    EXPECT_EQ(started.load(), inline_ ? 2 : 3) << "inline " << inline_;
  }
}

TEST(StreamStart, AThreadThatFailsToStartStopsTheOthersAndFreesTheSession) {
  Watchdog watchdog(30s);
  for (bool inline_ : {false, true}) {
    for (int fail_at = 0; fail_at < (inline_ ? 2 : 3); ++fail_at) {
      auto s = MakeTinySynth(TinyOf(kNeverEos, inline_));
      auto session = s->session_at(Options(), 2000);
      int calls = 0;
      const Spawner failing = [&](std::function<void()> body) -> std::optional<Thread> {
        if (calls++ == fail_at) return std::nullopt;
        return Thread::spawn(std::move(body));
      };
      std::vector<plan::Chunk> chunks(1);
      chunks[0].tokens = Ids(20);
      chunks[0].max_frames = 1000;
      auto st = stream_chunks(*session, std::move(chunks), Noise(), failing);
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().to_string(), "failed to spawn thread");
      EXPECT_FALSE(session->in_flight->load()) << inline_ << " " << fail_at;
      auto again = session->stream_tokens(Ids(3), 0, Noise());
      EXPECT_TRUE(again.has_value());
    }
  }
}

TEST(StreamStart, AnEmptyChunkListEndsWithoutAudio) {
  auto s = MakeTinySynth();
  auto session = s->session_at(Options(), 10);
  auto st = stream_chunks(*session, {}, Noise());
  ASSERT_TRUE(st.has_value());
  const Drained d = Drain(*st);
  EXPECT_EQ(d.samples(), 0u);
  EXPECT_EQ(d.error, std::nullopt);
}

// ---- the stream threads ---------------------------------------------------------------------

TEST(StreamThreads, EndOfSpeechTailAndFrameBudgetBoundEachChunk) {
  struct Case {
    float eos;
    std::uint64_t after;
    std::size_t frames;
  };
  // 6 ids at 100 frames a second: a budget of 400 frames.
  const std::vector<Case> cases = {{kAlwaysEos, 0, 1}, {kAlwaysEos, 3, 4}, {kNeverEos, 3, 400}};
  for (bool inline_ : {false, true}) {
    for (const Case& c : cases) {
      auto s = MakeTinySynth(TinyOf(c.eos, inline_));
      auto session = s->session_at(Options(), 1000);
      auto st = session->stream_tokens(Ids(6), c.after, Noise());
      ASSERT_TRUE(st.has_value());
      const Drained d = Drain(*st);
      EXPECT_EQ(d.error, std::nullopt);
      EXPECT_EQ(d.samples(), c.frames * kHop) << "inline " << inline_ << " after " << c.after;
      if (inline_) {
        for (const auto& chunk : d.chunks) EXPECT_EQ(chunk.size(), kHop);
      }
    }
  }
}

TEST(StreamThreads, LookAheadIsDroppedAtTheStartAndFlushedAtTheEnd) {
  // At 1600 Hz a 5 ms limiter holds back 8 samples, a 100 ms one 160 (ten frames).
  for (bool inline_ : {false, true}) {
    for (float ms : {5.0f, 100.0f}) {
      auto s = MakeTinySynth(TinyOf(kNeverEos, inline_));
      Resolved o = Options();
      o.modules = {comp::LimiterConfig{ms, -1.0f, 50.0f}};
      auto session = s->session_at(o, 1000);
      auto st = session->stream_tokens(Ids(3), 0, Noise());  // 300 frames
      ASSERT_TRUE(st.has_value());
      const Drained d = Drain(*st);
      const std::size_t held = ms == 5.0f ? 8 : 160;
      EXPECT_EQ(d.samples(), 300 * kHop);
      EXPECT_EQ(d.chunks.back().size(), held);
      if (inline_) {
        EXPECT_EQ(d.chunks.front().size(), ms == 5.0f ? 8u : 0u);
      }
    }
  }
}

TEST(StreamThreads, TwoChunksRestartTheCodecAndTheSameSeedRepeats) {
  // Inline decoding goes frame by frame and repeats bit for bit; the decoding thread joins as
  // many queued frames as it finds, which changes only the rounding of the codec's sums.
  for (bool inline_ : {true, false}) {
    auto s = MakeTinySynth(TinyOf(kAlwaysEos, inline_));
    auto session = s->session_at(Options(), 1000);
    auto run = [&](std::unique_ptr<Rng> noise) {
      std::vector<plan::Chunk> chunks(2);
      for (auto& c : chunks) {
        c.tokens = Ids(4);
        c.max_frames = 50;
        c.frames_after_eos = 2;
      }
      auto st = stream_chunks(*session, std::move(chunks), std::move(noise));
      EXPECT_TRUE(st.has_value());
      return Drain(*st).all();
    };
    const float tolerance = inline_ ? 0.0f : 1e-4f;
    const auto a = run(Noise(3));
    const auto b = run(Noise(3));
    ASSERT_EQ(a.size(), 6 * kHop);
    ASSERT_EQ(b.size(), a.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
    EXPECT_NE(a, run(Noise(4)));

    // Without noise (temperature 0) the two chunks, the same text from the same primed state,
    // give the same frames; a codec restarted at the chunk's end decodes them to the same
    // samples, one that carried its state over would not.
    const auto quiet = run(*make_noise(3, 0.0f));
    ASSERT_EQ(quiet.size(), 6 * kHop);
    const std::size_t half = 3 * kHop;
    EXPECT_NE(std::vector<float>(quiet.begin(), quiet.begin() + half),
              std::vector<float>(half, 0.0f));
    for (std::size_t i = 0; i < half; ++i) {
      ASSERT_NEAR(quiet[half + i], quiet[i], tolerance) << "inline " << inline_ << ", sample " << i;
    }
  }
}

// Two sessions of one primed voice streaming at the same time (the synthesiser's streaming
// calls from two threads) each give what they give alone.
TEST(StreamThreads, TwoSessionsOfOneVoiceStreamingAtOnceEachGiveWhatTheyGiveAlone) {
  for (bool inline_ : {true, false}) {
    auto s = MakeTinySynth(TinyOf(kNeverEos, inline_));
    AddVoice(*s, "a", 5);
    for (bool guidance : {false, true}) {
      Watchdog watchdog(60s);  // per arrangement: the sanitizer builds take a while for all four
      auto speak = [&](std::uint64_t seed) {
        auto session = s->session_at(Options("a", guidance), 400);
        EXPECT_TRUE(session.has_value());
        auto st = session->stream_tokens(Ids(1), 0, Noise(seed));  // 100 frames
        EXPECT_TRUE(st.has_value());
        return Drain(*st).all();
      };
      const auto alone_1 = speak(1), alone_2 = speak(2);
      std::vector<float> together_1, together_2;
      std::thread other([&] { together_2 = speak(2); });
      together_1 = speak(1);
      other.join();
      const float tolerance = inline_ ? 0.0f : 1e-4f;
      for (const auto& [alone, together] :
           {std::pair{&alone_1, &together_1}, {&alone_2, &together_2}}) {
        ASSERT_EQ(together->size(), alone->size());
        for (std::size_t i = 0; i < alone->size(); ++i) {
          ASSERT_NEAR((*together)[i], (*alone)[i], tolerance)
              << "inline " << inline_ << ", guidance " << guidance << ", sample " << i;
        }
      }
    }
  }
}

TEST(StreamThreads, AGenerationFailureBecomesTheStreamsError) {
  for (bool inline_ : {false, true}) {
    auto s = MakeTinySynth(TinyOf(std::nullopt, inline_));
    auto session = s->session_at(Options(), 1000);
    auto st = session->stream_tokens({5, 12}, 0, Noise());  // 12 is past the tiny text table
    ASSERT_TRUE(st.has_value());
    const Drained d = Drain(*st);
    ASSERT_TRUE(d.error.has_value());
    EXPECT_NE(d.error->find("token id 12 is past"), std::string::npos) << *d.error;
    EXPECT_TRUE(st->control()->is_cancelled());
    EXPECT_FALSE(session->in_flight->load());
  }
}

TEST(StreamThreads, CancelEndsTheStreamAtEveryWait) {
  Watchdog watchdog(60s);
  // Cancel at once (generation or its first-audio wait), after one read (senders waiting on a
  // full channel), and by dropping the stream unread.
  for (bool inline_ : {false, true}) {
    for (int when : {0, 1, 2}) {
      auto s = MakeTinySynth(TinyOf(kNeverEos, inline_));
      auto session = s->session_at(Options(), 3000);
      auto st = session->stream_tokens(Ids(40), 0, Noise());
      ASSERT_TRUE(st.has_value());
      std::optional<SpeechStream> stream(std::move(*st));
      auto control = stream->control();
      if (when == 2) {
        std::this_thread::sleep_for(20ms);
        stream.reset();
      } else {
        if (when == 1) {
          ASSERT_TRUE(stream->next().has_value());
        }
        control->cancel();
        const Drained d = Drain(*stream);
        EXPECT_EQ(d.error, std::nullopt);
        control->wait();
      }
      EXPECT_TRUE(control->is_finished());
      EXPECT_TRUE(control->is_cancelled());
      EXPECT_EQ(control->error(), std::nullopt);
      EXPECT_FALSE(session->in_flight->load());
    }
  }
}

}  // namespace
}  // namespace talvo::synth
