/*
 * Tests the sample map by itself and then the reconciler that owns one. The map is checked on a
 * small worked example, on merging and trimming, and against a plain per-sample model under random
 * operations. For the reconciler, Wired registers callbacks that record what is passed on, so a
 * test can tell a refused call from one that reached the processor or the user. MessageOf turns a
 * thrown exception into text, which lets the error cases run as tables of calls and expected
 * messages.
 */
#include "timeline_reconciler.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vocarin {
namespace {

// The worked map: flat [0, 16000) at stream 0 and flat [16000, 24000) at stream 48000.
FlatToStreamMap WorkedMap() {
  // At 16000 Hz a millisecond is 16 samples. The second piece begins at flat 1000 ms and stream
  // 3000 ms, so its times are shifted by 2000 ms while the first piece has no shift.
  FlatToStreamMap map(16000);
  map.append(16000, 0);
  map.append(8000, 48000);
  return map;
}

TEST(FlatToStreamMap, LooksUpTheWorkedExample) {
  const FlatToStreamMap map = WorkedMap();
  // 1000 is the border: it belongs to the second piece and gives 3000. 1500 is the end of the map
  // and 2000 lies past it; both continue with the shift of the last piece.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 0},       {500, 500},   {1000, 3000},
                                                          {1250, 3250}, {1500, 3500}, {2000, 4000}};
  for (const auto& [flat, stream] : cases) {
    EXPECT_EQ(map.flatToStreamMs(flat), stream) << "flat " << flat;
  }
  EXPECT_EQ(map.streamStartMs(), 0);
  EXPECT_EQ(map.streamEndMs(), 3500);
  EXPECT_EQ(map.flatEndMs(), 1500);
}

TEST(FlatToStreamMap, TrimsTheWorkedExampleToAnAnchor) {
  FlatToStreamMap map = WorkedMap();
  // The result is the number of flat samples dropped: 1250 ms is sample 20000, which takes the
  // whole first piece and 4000 samples of the second. What remains starts at stream 48000 + 4000 =
  // 52000.
  EXPECT_EQ(map.trimToFlatTimeMs(1250), 20000);
  ASSERT_EQ(map.spans().size(), 1u);
  EXPECT_EQ(map.spans()[0].flat_start, 20000);
  EXPECT_EQ(map.spans()[0].stream_start, 52000);
  EXPECT_EQ(map.spans()[0].length, 4000);
  EXPECT_EQ(map.flatToStreamMs(100), 2100);  // before the first span: its offset
  EXPECT_EQ(map.trimToFlatTimeMs(1000), 0);  // behind the start
  // The target is cut to the end of the map at 24000, so only the 4000 samples still held are
  // dropped.
  EXPECT_EQ(map.trimToFlatTimeMs(5000), 4000);
  EXPECT_TRUE(map.empty());
  // An emptied map remembers where it ended, flat 24000 at stream 56000, and so 1500 ms still maps
  // to 3500 ms.
  EXPECT_EQ(map.flatStartSample(), 24000);
  EXPECT_EQ(map.streamStartMs(), 3500);
  EXPECT_EQ(map.flatToStreamMs(1500), 3500);
  EXPECT_EQ(map.trimToFlatTimeMs(9000), 0);
  map.append(160, 64000);  // a new piece after the anchor
  // 1505 ms is flat sample 24080, 80 samples into the new piece, which gives stream 64080 or 4005
  // ms.
  EXPECT_EQ(map.flatToStreamMs(1505), 4005);
  map.clear();
  // clear also forgets the anchor, after which flat and stream time are the same.
  EXPECT_EQ(map.flatToStreamMs(7), 7);
}

// A piece is joined to the last one only if it continues both timelines. The second piece of split
// starts at stream 150 where 100 would have continued the first, so it stays separate.
TEST(FlatToStreamMap, MergesContiguousPiecesOnly) {
  FlatToStreamMap joined(16000), split(16000);
  joined.append(100, 0);
  joined.append(100, 100);
  split.append(100, 0);
  split.append(100, 150);
  // An append of zero samples adds no piece, even at a position far from the last one.
  split.append(0, 900);  // nothing
  EXPECT_EQ(joined.spans().size(), 1u);
  EXPECT_EQ(joined.spans()[0].length, 200);
  EXPECT_EQ(split.spans().size(), 2u);
  EXPECT_THROW(split.append(1, -1), std::invalid_argument);
  try {
    FlatToStreamMap bad(0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "FlatToStreamMap: sample_rate_hz must be positive, got 0");
  }
}

TEST(FlatToStreamMap, TrimsByStreamPosition) {
  FlatToStreamMap map = WorkedMap();
  EXPECT_EQ(map.trimToStreamSample(8000), 8000);  // inside the first piece
  EXPECT_EQ(map.spans()[0].flat_start, 8000);
  // The gap runs from stream 16000 to 48000. A target inside it drops the 8000 samples left of the
  // first piece and nothing of the second.
  EXPECT_EQ(map.trimToStreamSample(40000), 8000);  // inside the gap: the first piece goes
  EXPECT_EQ(map.spans()[0].stream_start, 48000);
  // This call takes milliseconds, unlike the two above, which take samples.
  EXPECT_EQ(map.trimToStreamTime(100000), 8000);  // past the end
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.flatStartSample(), 24000);
  EXPECT_EQ(map.flatToStreamMs(1500), 3500);
  EXPECT_EQ(map.trimToStreamTime(200000), 0);
}

// Random pieces with random gaps and random trims, against a map of every sample.
TEST(FlatToStreamMap, MatchesAPerSampleMapUnderGapsAndTrims) {
  // The fixed seed repeats the same sequence of operations on each run, so a failing round and
  // operation can be reproduced.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 80; ++round) {
    FlatToStreamMap map(16000);
    std::vector<int64_t> stream_of;  // per flat sample ever mapped
    // retained is the first flat sample not yet trimmed. The anchor pair holds the flat and stream
    // end at the moment the map last became empty.
    int64_t retained = 0, anchor_flat = 0, anchor_stream = 0, next_stream = 0;
    // The model's answer for one flat sample. The empty case has to come first, because the others
    // read stream_of at the last or the first retained sample. Beyond the end it counts on from
    // the last sample, and before the retained part it counts back from the first retained one.
    // With nothing mapped yet the anchor is zero and the result is s itself.
    auto expected = [&](int64_t s) -> int64_t {
      const int64_t end = static_cast<int64_t>(stream_of.size());
      if (retained >= end) return s + anchor_stream - anchor_flat;
      if (s >= end) return stream_of[end - 1] + 1 + (s - end);
      if (s < retained) return stream_of[retained] - (retained - s);
      return stream_of[s];
    };
    for (int op = 0; op < 40; ++op) {
      const int64_t end = static_cast<int64_t>(stream_of.size());
      // Roughly two of three operations append between 1 and 50 samples, about half of them
      // without a gap, so that both merging and splitting occur.
      if (rng() % 3 != 0) {
        const int64_t n = 1 + static_cast<int64_t>(rng() % 50);
        const int64_t gap = rng() % 2 ? 0 : static_cast<int64_t>(rng() % 30);
        const int64_t start = next_stream + gap;
        map.append(static_cast<size_t>(n), start);
        for (int64_t i = 0; i < n; ++i) stream_of.push_back(start + i);
        next_stream = start + n;
      } else {
        // The target may lie behind the retained start, inside the map or up to 19 samples past
        // its end, which covers the calls that drop nothing and those cut to the end.
        const int64_t t = static_cast<int64_t>(rng() % static_cast<uint64_t>(end + 20));
        int64_t want = 0;
        if (retained < end && retained < t) {
          const int64_t x = std::min(t, end);
          // Has to be computed before retained changes. For x at the end it gives the stream
          // position after the last sample; once retained equals the end, expected would use the
          // old anchor instead.
          const int64_t y = expected(x);
          want = x - retained;
          retained = x;
          if (x == end) anchor_flat = x, anchor_stream = y;
        }
        ASSERT_EQ(map.trimToFlatSample(t), want) << "round " << round << " op " << op;
      }
      const int64_t now_end = static_cast<int64_t>(stream_of.size());
      // Includes the samples already trimmed and five past the end, so the extrapolation on both
      // sides is compared too.
      for (int64_t s = 0; s < now_end + 5; ++s) {
        ASSERT_EQ(map.streamSampleFromFlatSample(s), expected(s))
            << "round " << round << " op " << op << " flat " << s;
      }
      // One piece for the first retained sample and one more wherever the stream jumps. Adjacent
      // pieces that were not merged would make the map's count too high.
      size_t pieces = retained < now_end ? 1 : 0;
      for (int64_t f = retained + 1; f < now_end; ++f)
        pieces += stream_of[f] != stream_of[f - 1] + 1;
      ASSERT_EQ(map.spans().size(), pieces);
      ASSERT_EQ(map.flatStartSample(), retained);
      ASSERT_EQ(map.flatEndSample(), now_end);
    }
  }
}

// A reconciler wired to record what reaches the processor and the user.
struct Wired {
  // The callbacks capture this, so an instance must stay where it was built; a copy or a moved
  // object would still record into the first one.
  TimelineReconciler reconciler;
  std::vector<size_t> audio;
  std::vector<ReconciledOutput> outputs;
  Wired() {
    reconciler.setOutputEvent(kFlatTimelineAudioEvent, ProcessorAudioCallback([this](auto chunk) {
                                audio.push_back(chunk->samples.size());
                              }));
    reconciler.setOutputEvent(kReconciledOutputEvent, OutputCallback([this](auto output) {
                                outputs.push_back(std::move(*output));
                              }));
  }
  void Chunk(size_t n, int64_t start, int32_t rate = 16000) {
    auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
    chunk->samples.assign(n, 0.0f);
    chunk->sample_rate = rate;
    chunk->stream_start_sample = start;
    reconciler.addAudioChunk(std::move(chunk));
  }
  // Wraps the metrics in an incremental result with fixed texts, which lets a test see that the
  // transcripts pass through unchanged.
  void Output(FlatTimelineLiveMetrics metrics) {
    reconciler.addProcessorOutput(
        std::make_unique<ProcessorOutput>(InternalIncrementalStreamResult{"t", "s", metrics}));
  }
};

// Returns a fixed text if nothing is thrown, so a call that wrongly succeeds shows up as a
// mismatch in the table.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

TEST(TimelineReconciler, RefusesBadRegistrations) {
  // One reconciler serves all the rows. This works because refused registrations store nothing,
  // and the later rows rely on both callbacks still being absent.
  TimelineReconciler r;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { r.setOutputEvent(kFlatTimelineAudioEvent, OutputCallback([](auto) {})); },
       "TimelineReconciler flat_timeline_audio requires a ProcessorAudioCallback"},
      {[&] { r.setOutputEvent(kFlatTimelineAudioEvent, ProcessorAudioCallback()); },
       "TimelineReconciler flat_timeline_audio callback cannot be null"},
      {[&] { r.setOutputEvent(kReconciledOutputEvent, ProcessorAudioCallback([](auto) {})); },
       "TimelineReconciler reconciled_timeline_stream_processor_output requires an "
       "OutputCallback"},
      {[&] { r.setOutputEvent(kReconciledOutputEvent, OutputCallback()); },
       "TimelineReconciler reconciled_timeline_stream_processor_output callback cannot be null"},
      {[&] { r.setOutputEvent("flat_timeline_audio ", OutputCallback([](auto) {})); },
       "TimelineReconciler received an unknown output event ID: flat_timeline_audio "},
      {[&] { r.addAudioChunk(std::make_unique<OwnedInternalStreamAudioChunk>()); },
       "TimelineReconciler received an empty audio chunk"},
      {[&] {
         auto c = std::make_unique<OwnedInternalStreamAudioChunk>();
         // A sample and a positive rate are needed to get past the checks on the chunk itself and
         // reach the one for the callback.
         c->samples = {1.0f};
         c->sample_rate = 16000;
         r.addAudioChunk(std::move(c));
       },
       "TimelineReconciler flat_timeline_audio callback not registered"},
      {[&] { r.addProcessorOutput(std::make_unique<ProcessorOutput>()); },
       "TimelineReconciler reconciled_timeline_stream_processor_output callback not registered"},
      {[&] { r.addProcessorOutput(nullptr); },
       "TimelineReconciler received a null processor output"},
      {[&] { (void)r.streamTimeMsFromAbsoluteFlatTimeMs(0); },
       "TimelineReconciler mapping store is not initialized"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(MessageOf(call), message);
}

TEST(TimelineReconciler, ChecksChunksBeforeChangingAnything) {
  Wired w;
  // Sets the rate to 16000 and the next allowed stream position to 160, which the rows below then
  // violate one at a time.
  w.Chunk(160, 0);
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { w.reconciler.addAudioChunk(nullptr); },
       "TimelineReconciler received a null audio chunk"},
      {[&] { w.Chunk(16, 160, 0); }, "TimelineReconciler requires a positive sample rate"},
      {[&] { w.Chunk(16, -1); }, "TimelineReconciler requires stream_start_sample >= 0"},
      {[&] { w.Chunk(16, 160, 8000); }, "TimelineReconciler requires a consistent sample rate"},
      {[&] { w.Chunk(16, 159); },
       "TimelineReconciler requires monotonic non-overlapping upstream stream chunks"},
  };
  for (const auto& [call, message] : cases) EXPECT_EQ(MessageOf(call), message);
  w.Chunk(16, 480);  // a gap is fine
  // Only the two valid chunks reached the processor, and the map has just their two pieces, so the
  // refused ones left no trace.
  EXPECT_EQ(w.audio, (std::vector<size_t>{160, 16}));
  EXPECT_EQ(w.reconciler.map()->spans().size(), 2u);
}

TEST(TimelineReconciler, MapsOutputTimesAndTrimsAtTheRetainedStart) {
  Wired w;
  w.Chunk(16000, 0);
  w.Chunk(8000, 48000);
  FlatTimelineLiveMetrics m;
  m.last_committed_timestamp_ms = 1250;
  m.last_processed_timestamp_ms = 1500;
  // The trim point equals the committed time. That time still maps to 3250, since mapping happens
  // before the trim, and the map then starts at 1250 * 16 = 20000.
  m.retained_audio_start_timestamp_ms = 1250;
  m.asr_model_call_latency_ms = 42;
  m.audio_buffer_length_ms = 1500;
  w.Output(m);
  ASSERT_EQ(w.outputs.size(), 1u);
  const auto& r = std::get<IncrementalStreamResult>(w.outputs[0]);
  EXPECT_EQ(r.incremental_transcript, "t");
  EXPECT_EQ(r.speculative_transcript, "s");
  EXPECT_EQ(r.live_metrics.last_committed_timestamp_ms, 3250);
  EXPECT_EQ(r.live_metrics.last_processed_timestamp_ms, 3500);
  EXPECT_EQ(r.live_metrics.asr_model_call_latency_ms, 42);
  EXPECT_EQ(r.live_metrics.audio_buffer_length_ms, 1500);
  EXPECT_EQ(w.reconciler.map()->flatStartSample(), 20000);

  // Nothing is emitted for an output reaching behind the frontier.
  for (const char* field : {"last_committed_timestamp_ms", "last_processed_timestamp_ms",
                            "retained_audio_start_timestamp_ms"}) {
    // Only one field is set per round, so the name in the message has to come from that field.
    FlatTimelineLiveMetrics behind;
    if (std::string(field) == "last_committed_timestamp_ms")
      behind.last_committed_timestamp_ms = 1249;
    if (std::string(field) == "last_processed_timestamp_ms")
      behind.last_processed_timestamp_ms = 10;
    if (std::string(field) == "retained_audio_start_timestamp_ms") {
      behind.retained_audio_start_timestamp_ms = 0;
    }
    EXPECT_EQ(MessageOf([&] { w.Output(behind); }), std::string("TimelineReconciler received ") +
                                                        field +
                                                        " earlier than the retained frontier");
  }
  EXPECT_EQ(w.outputs.size(), 1u);

  // Without a retained start the output is emitted as usual and the map is not trimmed.
  w.Output({});  // no metrics at all
  const auto& bare = std::get<IncrementalStreamResult>(w.outputs.back()).live_metrics;
  EXPECT_FALSE(bare.last_committed_timestamp_ms || bare.last_processed_timestamp_ms ||
               bare.asr_model_call_latency_ms || bare.audio_buffer_length_ms);

  w.reconciler.finish({});
  EXPECT_FALSE(w.reconciler.map().has_value());
  // Stream position 0 would have been refused before finish, where the next allowed one was 56000.
  // The flat end of 10 shows that the flat count starts again too.
  w.Chunk(10, 0);  // a new timeline may start anywhere
  EXPECT_EQ(w.reconciler.map()->flatEndSample(), 10);
}

// The processor believes its trim happened even when the user's callback throws.
TEST(TimelineReconciler, TrimsEvenWhenTheCallbackThrows) {
  TimelineReconciler r;
  r.setOutputEvent(kFlatTimelineAudioEvent, ProcessorAudioCallback([](auto) {}));
  r.setOutputEvent(kReconciledOutputEvent,
                   OutputCallback([](auto) { throw std::runtime_error("callback"); }));
  auto chunk = std::make_unique<OwnedInternalStreamAudioChunk>();
  // 1600 samples are 100 ms, so the retained start of 50 ms lies in the middle, at sample 800.
  chunk->samples.assign(1600, 0.0f);
  chunk->sample_rate = 16000;
  r.addAudioChunk(std::move(chunk));
  FlatTimelineLiveMetrics m;
  m.retained_audio_start_timestamp_ms = 50;
  // The callback's own exception must still reach the caller, although the trim is done on the way
  // out.
  EXPECT_THROW(
      r.addProcessorOutput(std::make_unique<ProcessorOutput>(InternalFullStreamResult{"x", m})),
      std::runtime_error);
  EXPECT_EQ(r.map()->flatStartSample(), 800);
}

}  // namespace
}  // namespace vocarin
