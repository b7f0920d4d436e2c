/*
 * Drives a voice activity segmenter with hand-made speech probabilities and compares the actions
 * it returns with short expected strings. FrameRun keeps one segmenter together with its
 * parameters and limits, turns a list of probabilities into consecutive frames, and Show makes the
 * resulting actions comparable as text. The segmenter carries its state from call to call, so
 * successive Frames calls on one run must start where the last one ended. The tests follow a
 * segment from candidate to confirmed, into a pause, and to its end by silence or by the end of
 * the stream.
 */
#include "streaming_vad_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace vocarin {
namespace {

using Segmenter = StreamingVadSegmenter;

// The engine's defaults at 16000 Hz.
StreamingVadSegmenterParams Defaults() { return {0.5f, 0.35f, 4000, 3200, 1280, 512}; }

// Picks the format at compile time from the alternative the variant holds. The numbers appear in
// the order written here, which the expected strings in the tests depend on.
std::string Show(const SegmenterAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        auto n = [](int64_t v) { return std::to_string(v); };
        if constexpr (std::is_same_v<A, StartSpeechCandidateAction>) {
          return "Start(" + n(a.segment_start) + "," + n(a.preroll_count) + "," + n(a.skip) + "," +
                 n(a.count) + ")";
        } else if constexpr (std::is_same_v<A, AppendSpeechCandidateFrameAction>) {
          return "Candidate(" + n(a.skip) + "," + n(a.count) + ")";
        } else if constexpr (std::is_same_v<A, ConfirmSpeechAction>) {
          return "Confirm(" + n(a.segment_start) + ")";
        } else if constexpr (std::is_same_v<A, AppendSpeechToOutputAction>) {
          return "Output(" + n(a.start_sample) + "," + n(a.skip) + "," + n(a.count) + ")";
        } else if constexpr (std::is_same_v<A, BeginPendingSilenceAction>) {
          return "BeginSilence(" + n(a.start_sample) + "," + n(a.skip) + "," + n(a.count) + ")";
        } else if constexpr (std::is_same_v<A, AppendPendingSilenceFrameAction>) {
          return "Silence(" + n(a.skip) + "," + n(a.count) + ")";
        } else if constexpr (std::is_same_v<A, FlushPendingSilenceAction>) {
          return std::string("Flush(") + (a.to_output ? "output" : "candidate") + "," +
                 n(a.silence_start) + ")";
        } else if constexpr (std::is_same_v<A, EndSpeechAction>) {
          return "End(" + n(a.end_sample) + "," + n(a.speech_end_sample) + "," + n(a.tail_count) +
                 ")";
        } else {
          // This branch takes whatever alternative is not named above, so a newly added action
          // type would also print as "Drop" until it gets a branch of its own.
          return "Drop";
        }
      },
      action);
}

// Feeds 512-sample frames from `start` with the given probabilities; the pre-roll is what an
// engine would hold (the padding, or less at the start of the stream). Returns the actions of
// each frame joined by " ".
struct FrameRun {
  Segmenter segmenter;
  StreamingVadSegmenterParams params = Defaults();
  StreamingVadSegmenterStreamLimits limits{0, std::nullopt};

  // Returns one string per frame, empty when the frame caused no action. Limits, parameters and
  // segmenter state outlive the call, so a test can change params between two calls on the same
  // run.
  std::vector<std::string> Frames(int64_t start, const std::vector<float>& probabilities,
                                  uint64_t size = 512) {
    std::vector<std::string> out;
    for (float p : probabilities) {
      // The known end of the stream moves with the frame before the step, as if no audio after
      // this frame had arrived yet. This matters where the trailing padding asks for more audio
      // than there is.
      limits.stream_end = start + static_cast<int64_t>(size);
      const int64_t preroll = std::min(start, params.speech_pad_samples);
      SegmenterStepResult r = segmenter.stepFrame({start, size, p, preroll}, params, limits);
      EXPECT_EQ(r.result.code, 0);
      std::string joined;
      for (const SegmenterAction& a : r.actions) joined += (joined.empty() ? "" : " ") + Show(a);
      out.push_back(joined);
      start += static_cast<int64_t>(size);
    }
    return out;
  }
  std::vector<float> Same(float p, int n) { return std::vector<float>(static_cast<size_t>(n), p); }
};

// Speech begins at 5120 after ten quiet frames, and the padding of 1280 puts the segment start at
// 3840. Confirmation needs 4000 samples of speech, so the first frame to end at or after 9120
// confirms: the eighth, which ends at 9216.
TEST(StreamingVadSegmenter, ConfirmsSpeechWithPaddingFromThePreroll) {
  FrameRun run;
  EXPECT_EQ(run.Frames(0, run.Same(0.1f, 10)), std::vector<std::string>(10, ""));
  const auto speech = run.Frames(5120, run.Same(0.9f, 8));
  EXPECT_EQ(speech[0], "Start(3840,1280,0,512)");
  EXPECT_EQ(speech[6], "Candidate(0,512)");                // ends at 8704 < 9120
  EXPECT_EQ(speech[7], "Candidate(0,512) Confirm(3840)");  // the frame at 8704
  const auto* confirmed = std::get_if<Segmenter::ConfirmedState>(&run.segmenter.state());
  ASSERT_NE(confirmed, nullptr);
  EXPECT_EQ(confirmed->segment_start, 3840);
  EXPECT_EQ(confirmed->speech_start, 5120);
}

// A confirmed segment with speech from 5120 to 20480, then a pause.
FrameRun ConfirmedUntil20480() {
  // Ten quiet frames reach 5120 and thirty speech frames add 15360 samples, which gives the 20480
  // that the callers continue from.
  FrameRun run;
  run.Frames(0, run.Same(0.0f, 10));
  run.Frames(5120, run.Same(0.9f, 30));
  return run;
}

TEST(StreamingVadSegmenter, EndsASegmentAfterTheMinimumPause) {
  FrameRun run = ConfirmedUntil20480();
  // The pause is timed from the end of its first silent frame, 20992, and not from 20480. After
  // seven frames that makes 24064 - 20992 = 3072, below the minimum of 3200; after eight it makes
  // 3584, which ends the segment.
  const auto pause = run.Frames(20480, run.Same(0.0f, 8));
  EXPECT_EQ(pause[0], "BeginSilence(20480,0,512)");
  const auto* pending = std::get_if<Segmenter::ConfirmedPendingEndState>(&run.segmenter.state());
  EXPECT_EQ(pause[6], "Silence(0,512)");  // ends at 24064: not enough
  // The end is the last speech sample plus the padding, 20480 + 1280 = 21760, so only 1280 samples
  // of the longer pause are kept as the tail.
  EXPECT_EQ(pause[7], "Silence(0,512) End(21760,20480,1280)");
  EXPECT_EQ(run.segmenter.previousOutputEnd(), 21760);
  EXPECT_TRUE(std::holds_alternative<Segmenter::IdleState>(run.segmenter.state()));
  (void)pending;
}

TEST(StreamingVadSegmenter, SpeechInAPauseFlushesItToTheOutput) {
  FrameRun run = ConfirmedUntil20480();
  run.Frames(20480, {0.0f});
  const auto* pending = std::get_if<Segmenter::ConfirmedPendingEndState>(&run.segmenter.state());
  ASSERT_NE(pending, nullptr);
  // The two positions differ by one frame: the mark is where the timing of the pause starts, the
  // start is where its audio begins.
  EXPECT_EQ(pending->silence_mark, 20992);
  EXPECT_EQ(pending->silence_start, 20480);
  // The held silence has to come out before the new speech, otherwise the output would be out of
  // order. The third frame starts at 20992 + 2 * 512 = 22016.
  EXPECT_EQ(run.Frames(20992, {0.0f, 0.0f, 0.9f})[2], "Flush(output,20480) Output(22016,0,512)");
}

TEST(StreamingVadSegmenter, DropsShortCandidatesWithoutEvents) {
  FrameRun run;
  run.Frames(0, run.Same(0.9f, 2));  // 1024 samples of speech
  // The 1024 samples of speech stay below the minimum of 4000, so the pause that would end a
  // confirmed segment discards this one, and no output end is recorded.
  const auto pause = run.Frames(1024, run.Same(0.0f, 8));
  EXPECT_EQ(pause[0], "BeginSilence(1024,0,512)");
  EXPECT_EQ(pause[7], "Silence(0,512) Drop");
  EXPECT_FALSE(run.segmenter.previousOutputEnd().has_value());
}

TEST(StreamingVadSegmenter, LeadingPaddingNeverReachesBehindThePreviousSegment) {
  FrameRun run = ConfirmedUntil20480();
  run.params.speech_pad_samples = 4800;
  const auto pause = run.Frames(20480, run.Same(0.0f, 8));
  // The padding would reach 20480 + 4800 = 25280, but the stream is known only up to 24576, so the
  // end stops there with a tail of 4096.
  EXPECT_EQ(pause[7], "Silence(0,512) End(24576,20480,4096)");
  // Speech starts at 25088, and 4800 samples of padding would reach back to 20288, into audio
  // already output. The start is held at the previous end, 24576, which leaves a pre-roll of 512.
  EXPECT_EQ(run.Frames(24576, {0.0f, 0.9f})[1], "Start(24576,512,0,512)");
}

TEST(StreamingVadSegmenter, InBetweenProbabilitiesNeitherStartNorCloseButCount) {
  // 0.4 lies between the two thresholds of 0.35 and 0.5.
  FrameRun idle;
  EXPECT_EQ(idle.Frames(0, idle.Same(0.4f, 20)), std::vector<std::string>(20, ""));

  FrameRun pause = ConfirmedUntil20480();
  // The in-between frames keep the pause running, and its length passes the minimum at the eighth
  // frame, but only the silent ninth one closes it. The end still derives from 20480, so the delay
  // does not move it.
  const auto frames = pause.Frames(20480, {0.0f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.0f});
  EXPECT_EQ(frames[7], "Silence(0,512)");  // long enough, but not silent
  EXPECT_EQ(frames[8], "Silence(0,512) End(21760,20480,1280)");

  FrameRun candidate;
  const auto c = candidate.Frames(0, {0.9f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f, 0.4f});
  EXPECT_EQ(c[7], "Candidate(0,512) Confirm(0)");  // 4096 samples since speech began
}

TEST(StreamingVadSegmenter, FinishesTheStreamByState) {
  FrameRun candidate;
  candidate.Frames(0, {0.9f});
  auto r = candidate.segmenter.finishStream(candidate.params, {0, 30000});
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(Show(r.actions[0]), "Drop");

  FrameRun confirmed = ConfirmedUntil20480();
  // The same run is finished twice: the first call must leave the state untouched for the second
  // one to find the segment still open.
  r = confirmed.segmenter.finishStream(confirmed.params, {0, std::nullopt});
  EXPECT_TRUE(r.actions.empty());  // unknown end: stays open
  r = confirmed.segmenter.finishStream(confirmed.params, {0, 30000});
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(Show(r.actions[0]), "End(30000,30000,0)");

  FrameRun paused = ConfirmedUntil20480();
  // Three silent frames are too short to end the segment by themselves. At the end of the stream
  // the tail is 22016 - 20480 = 1536, more than the usual padding of 1280.
  paused.Frames(20480, paused.Same(0.0f, 3));
  r = paused.segmenter.finishStream(paused.params, {0, 22016});
  ASSERT_EQ(r.actions.size(), 1u);
  EXPECT_EQ(Show(r.actions[0]), "End(22016,20480,1536)");  // all the trailing pause

  FrameRun idle;
  EXPECT_TRUE(idle.segmenter.finishStream(idle.params, {0, 100}).actions.empty());
}

TEST(StreamingVadSegmenter, CountsAtMostOneStepOfAFrame) {
  StreamingVadSegmenterParams params = Defaults();
  // With no minimum, the very first speech frame already yields a second action after the start,
  // hence the two actions expected below.
  params.min_speech_samples = 0;
  for (const auto& [size, count] :
       std::vector<std::pair<uint64_t, int64_t>>{{300, 300}, {600, 512}}) {
    Segmenter segmenter;
    auto r = segmenter.stepFrame({0, size, 0.9f, 0}, params, {0, std::nullopt});
    ASSERT_EQ(r.actions.size(), 2u);
    EXPECT_EQ(Show(r.actions[0]), "Start(0,0,0," + std::to_string(count) + ")");
  }
  // A probability that is not a number is neither speech nor silence.
  Segmenter segmenter;
  // Comparisons with NaN are false, so neither threshold test can succeed and an idle segmenter
  // stays without actions.
  EXPECT_TRUE(segmenter.stepFrame({0, 512, std::nanf(""), 0}, params, {}).actions.empty());
}

}  // namespace
}  // namespace vocarin
