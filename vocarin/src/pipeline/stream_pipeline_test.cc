// The stream pipeline, its health manager and the stream worker that feeds it: one error per
// stream, callback exceptions, batching and draining.
#include "stream_pipeline.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline_test_util.h"
#include "streaming_asr_engine.h"

namespace vocarin {
namespace {

using testing::ResultLog;
using testing::ScriptedFactory;
using testing::ScriptedProcessor;
using testing::StreamChunk;

StreamInitParams FullBuffer() { return StreamInitParams{FullBufferProcessorParams{0}, {}}; }

// Builds an output that sets only the two metrics the reconciler tests need. A nullopt `retained`
// reports no retained start, so an output can carry an old commit time without also moving the
// frontier.
InternalIncrementalStreamResult WithCommitted(int64_t committed, std::optional<int64_t> retained) {
  InternalIncrementalStreamResult r;
  r.incremental_transcript = "x";
  r.live_metrics.last_committed_timestamp_ms = committed;
  r.live_metrics.retained_audio_start_timestamp_ms = retained;
  return r;
}

TEST(StreamPipelineHealthManager, EmitsTheFirstFailureOnly) {
  // The nullptr turns into an empty std::function, which the constructor's bool test refuses.
  EXPECT_THROW(StreamPipelineHealthManager(nullptr), std::invalid_argument);
  std::vector<std::string> emitted;
  StreamPipelineHealthManager health([&](std::string m) {
    emitted.push_back(m);
    // A failure reported while the first is delivered is latched away, not deadlocked.
    if (emitted.size() == 1) {
      // isHealthy locks the same non-recursive mutex as reportFailure, so this call can return
      // only because the lock was released before the emitter ran. The answer is already false
      // because the latch is filled before the message goes out.
      EXPECT_FALSE(health.isHealthy());
    }
  });
  EXPECT_TRUE(health.isHealthy());
  health.reportFailure("first");
  health.reportFailure("second");
  // The second report finds the latch filled and returns before it reaches the emitter.
  EXPECT_EQ(emitted, std::vector<std::string>{"first"});
  EXPECT_FALSE(health.isHealthy());
}

TEST(StreamPipeline, RefusesAnEmptyCallbackAndANullProcessor) {
  ScriptedFactory factory;
  try {
    StreamPipeline(FullBuffer(), nullptr, factory);
    // FAIL returns from the test body, so a constructor that does not throw ends the test here and
    // the second half is not run.
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StreamPipeline initialized with an invalid user callback");
  }

  // Overrides only build, so the pipeline meets a null processor through the same virtual call it
  // makes on a working factory.
  struct NullFactory : ScriptedFactory {
    std::unique_ptr<StreamProcessor> build(ProcessorParams) const override { return nullptr; }
  } null_factory;
  ResultLog log;
  try {
    StreamPipeline(FullBuffer(), log.Callback(), null_factory);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "StreamProcessorFactory returned a null StreamProcessor");
  }
}

// A refusal fails the stream once; later batches and the finish are dropped.
TEST(StreamPipeline, AProcessorRefusalIsTheStreamsOneError) {
  ScriptedFactory factory([](ScriptedProcessor&, const OwnedProcessorAudioChunk&) {
    return Result(1, "Empty audio chunk received");
  });
  ResultLog log;
  StreamPipeline pipeline(FullBuffer(), log.Callback(), factory);
  pipeline.addAudioChunk(StreamChunk(160, 0));
  pipeline.addAudioChunk(StreamChunk(160, 160));
  pipeline.finish({FinishMode::Flush});
  EXPECT_EQ(log.Errors(), std::vector<std::string>{"Empty audio chunk received"});
  EXPECT_EQ(log.Results().size(), 1u);
  // The record holds the sample count of each chunk the processor saw. A single 160 shows that the
  // second batch was dropped before the processor, not refused by it a second time.
  EXPECT_EQ(factory.record->chunks, std::vector<int64_t>{160});
  EXPECT_TRUE(factory.record->finishes.empty());
}

// Failures in one batch: an output the reconciler rejects, then the processor's own refusal.
TEST(StreamPipeline, TwoFailuresInOneBatchGiveOneError) {
  ScriptedFactory factory([](ScriptedProcessor& p, const OwnedProcessorAudioChunk&) {
    // The first output puts the retained frontier at 5 ms and is delivered. The second commits at
    // 2, and 2 < 5 makes the reconciler reject it, which latches the failure. The third output and
    // the processor's own refusal then come too late to be reported, so the log holds one result
    // and one error.
    p.Emit(WithCommitted(5, 5));
    p.Emit(WithCommitted(2, std::nullopt));  // before the retained frontier
    p.Emit(WithCommitted(1, std::nullopt));
    return Result(1, "processor gave up");
  });
  ResultLog log;
  StreamPipeline pipeline(FullBuffer(), log.Callback(), factory);
  pipeline.addAudioChunk(StreamChunk(320, 0));
  const std::vector<StreamResult> results = log.Results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(std::get<IncrementalStreamResult>(results[0]).live_metrics.last_committed_timestamp_ms,
            5);
  EXPECT_EQ(std::get<StreamError>(results[1]).error_message,
            "TimelineReconciler received last_committed_timestamp_ms earlier than the retained "
            "frontier");
  EXPECT_FALSE(pipeline.isHealthy());
}

TEST(StreamPipeline, StageExceptionsNullOutputsAndRateChangesFailTheStream) {
  struct Case {
    std::string name;
    ScriptedProcessor::ChunkHook hook;
    std::string error;
  };
  // Where a body only throws, the lambda spells out its Result return type; it would otherwise
  // deduce void and not fit a hook that returns a Result.
  const std::vector<Case> cases = {
      {"throws an int",
       [](ScriptedProcessor&, const OwnedProcessorAudioChunk&) -> Result { throw 7; },
       "Unknown exception running stream pipeline node"},
      {"throws a standard exception",
       [](ScriptedProcessor&, const OwnedProcessorAudioChunk&) -> Result {
         throw std::logic_error("broken invariant");
       },
       "broken invariant"},
      {"null output",
       [](ScriptedProcessor& p, const OwnedProcessorAudioChunk&) {
         p.EmitNull();
         return Result(0, "");
       },
       "StreamPipeline received null stream processor output"},
      {"rate of 8000", nullptr, "TimelineReconciler requires a consistent sample rate"},
  };
  for (const Case& c : cases) {
    ScriptedFactory factory(c.hook);
    ResultLog log;
    StreamPipeline pipeline(FullBuffer(), log.Callback(), factory);
    pipeline.addAudioChunk(StreamChunk(16, 0));
    // In the first three rows the stream has already failed on the first chunk, so this one must
    // add no second error. The last row has no hook: its first chunk must pass, and the error
    // comes from this chunk's rate of 8000 differing from the rate before it.
    pipeline.addAudioChunk(StreamChunk(16, 16, 8000));
    EXPECT_EQ(log.Errors(), std::vector<std::string>{c.error}) << c.name;
  }
}

// The callback's exception reaches the feeder as thrown; it is no failure of the stream.
TEST(StreamPipeline, ACallbackExceptionLosesTheRestOfItsBatchOnly) {
  ScriptedFactory factory([](ScriptedProcessor& p, const OwnedProcessorAudioChunk&) {
    p.EmitProgress("a");
    p.EmitProgress("b");
    return Result(0, "");
  });
  int calls = 0;
  std::vector<std::string> seen;
  StreamPipeline pipeline(
      FullBuffer(),
      [&](const StreamResult& r) {
        // Recorded before the throw, so the text whose delivery fails still shows up in `seen`.
        seen.push_back(std::get<IncrementalStreamResult>(r).incremental_transcript);
        if (++calls == 1) throw std::out_of_range("host is busy");
      },
      factory);
  EXPECT_THROW(pipeline.addAudioChunk(StreamChunk(160, 0)), std::out_of_range);
  pipeline.addAudioChunk(StreamChunk(160, 160));
  // The first batch delivers "a", throws, and loses its "b". The second batch delivers both, which
  // gives a, a, b.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(pipeline.isHealthy());
}

// A callback that throws on the error result leaves the stream failed, with one error; the
// finish answers with the failure.
TEST(StreamPipeline, ACallbackThrowingOnTheErrorGetsNoSecondError) {
  ScriptedFactory factory([](ScriptedProcessor&, const OwnedProcessorAudioChunk&) {
    return Result(1, "model failed");
  });
  // A plain int is enough: the callback runs on the worker, and finish joins that thread before
  // the test reads the count.
  int errors = 0;
  auto pipeline = std::make_unique<StreamPipeline>(
      FullBuffer(),
      [&](const StreamResult& r) {
        if (std::holds_alternative<StreamError>(r)) {
          ++errors;
          throw std::runtime_error("no");
        }
      },
      factory);
  StreamingAsrEngine stream(std::move(pipeline));
  std::vector<float> samples(160, 0.0f);
  // Each push answers 0 because it only queues samples; a failure further down the pipeline does
  // not show here. The worker may take the three pushes as one, two or three batches, and the
  // expected counts hold for each split.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
  }
  const Result finished = stream.finish({FinishMode::Flush});
  EXPECT_EQ(finished.code, 1);
  // The worker catches the callback's "no" and writes it to stderr. The finish reads the health
  // latch instead, which holds the processor's message.
  EXPECT_EQ(finished.message, "model failed");
  EXPECT_EQ(errors, 1);
  EXPECT_TRUE(factory.record->finishes.empty());
}

TEST(UserCallbackException, NamesWhatTheCallbackThrew) {
  // Throws the given value from inside a callback and returns the text of the wrapper that comes
  // out. The text is copied into a std::string because what() points into the exception, which is
  // gone once the handler ends. An exception of another type would escape and fail the test.
  auto message = [](auto thrown) {
    try {
      callUserCallback([&](const StreamResult&) { throw thrown; }, StreamResult{});
    } catch (const UserCallbackException& e) {
      return std::string(e.what());
    }
    return std::string("nothing thrown");
  };
  EXPECT_EQ(message(std::runtime_error("late")), "StreamPipeline user callback threw: late");
  EXPECT_EQ(message(42), "StreamPipeline user callback threw: (Non-standard exception type)");
}

// A stream that failed never finishes as a success: the finish answers with the failure the
// stream's error result carried, whether it came with the audio or in the finish itself, and
// a healthy stream still finishes with code 0.
TEST(StreamingAsrEngine, AFailedStreamFinishesWithItsFailure) {
  struct Row {
    std::string name;
    Result on_chunk, on_finish;
    Result finished;
  };
  const std::vector<Row> rows = {
      {"healthy", Result(0, ""), Result(0, ""), Result(0, "")},
      {"failed with the audio", Result(1, "model failed"), Result(0, ""),
       Result(1, "model failed")},
      {"failed in the finish", Result(0, ""), Result(1, "flush failed"), Result(1, "flush failed")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The hooks hold `row` by reference and run on the worker or inside finish, both of which end
    // before the loop moves to the next row.
    ScriptedFactory factory(
        [&](ScriptedProcessor&, const OwnedProcessorAudioChunk&) { return row.on_chunk; },
        [&](ScriptedProcessor&, const StreamFinishParams&) { return row.on_finish; });
    ResultLog log;
    // Declared after the factory and the log, so it is destroyed first and its worker is joined
    // while the objects that the hooks and the callback use still exist.
    StreamingAsrEngine stream(
        std::make_unique<StreamPipeline>(FullBuffer(), log.Callback(), factory));
    std::vector<float> samples(160, 0.0f);
    ASSERT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
    // In the third row the pipeline's finish returns normally and the failure is found only in the
    // latch, which is why the latch has to be read after the finish and not before it.
    const Result finished = stream.finish({FinishMode::Flush});
    EXPECT_EQ(finished.code, row.finished.code);
    EXPECT_EQ(finished.message, row.finished.message);
    const std::vector<std::string> errors = row.finished.code == 0
                                                ? std::vector<std::string>{}
                                                : std::vector<std::string>{row.finished.message};
    EXPECT_EQ(log.Errors(), errors);
  }
}

// A callback that throws something other than a std::exception: the worker logs it and goes
// on, the finish answers with it, and the facade still closes the stream.
TEST(StreamingAsrEngine, SurvivesNonStandardCallbackExceptions) {
  ScriptedFactory factory(
      [](ScriptedProcessor& p, const OwnedProcessorAudioChunk&) {
        p.EmitProgress("chunk");
        return Result(0, "");
      },
      [](ScriptedProcessor& p, const StreamFinishParams&) {
        p.EmitProgress("final");
        return Result(0, "");
      });
  int results = 0;
  auto pipeline = std::make_unique<StreamPipeline>(
      FullBuffer(),
      [&](const StreamResult&) {
        ++results;
        throw 3;
      },
      factory);
  StreamingAsrEngine stream(std::move(pipeline));
  std::vector<float> samples(160, 0.0f);
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
  const Result finished = stream.finish({FinishMode::Flush});
  // The capture starts before the push because the worker may print at once, and it is read after
  // finish, which has joined the worker, so the whole line is in it. One push makes one batch and
  // therefore one line.
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "Failed to add audio chunk: (Non-standard exception type)\n");
  // This code comes from the exception that left the pipeline's finish, not from the latch: a
  // throwing callback does not make the stream unhealthy.
  EXPECT_EQ(finished.code, 1);
  EXPECT_EQ(finished.message,
            "Failed to call finish on stream pipeline: (Non-standard exception type)");
  // One result came from "chunk" on the worker and one from "final" on this thread, so the throw
  // during the audio did not keep the finish from delivering.
  EXPECT_EQ(results, 2);
  EXPECT_EQ(stream.finish({FinishMode::Flush}).code, 0);  // a second finish does nothing
  EXPECT_EQ(factory.record->finishes.size(), 1u);
}

// Pushes made while the worker is busy reach the pipeline as one batch at the right stream
// position; every queued sample is processed before finish returns, whatever the mode.
TEST(StreamingAsrEngine, CoalescesPushesAndDrainsBeforeFinishing) {
  for (FinishMode mode : {FinishMode::HardStop, FinishMode::Flush}) {
    testing::Gate busy, release;
    int batch = 0;
    ScriptedFactory factory([&](ScriptedProcessor& p, const OwnedProcessorAudioChunk&) {
      // Only the first batch blocks. Once `busy` opens, that batch has left the queue, so samples
      // pushed afterwards cannot become part of it.
      if (++batch == 1) {
        busy.Open();
        release.Wait();
      }
      p.EmitProgress("");
      return Result(0, "");
    });
    ResultLog log;
    StreamingAsrEngine stream(
        std::make_unique<StreamPipeline>(FullBuffer(), log.Callback(), factory));
    std::vector<float> first(480, 0.0f), half(160, 0.0f);
    ASSERT_EQ(stream.addAudioChunk({first.data(), first.size(), 16000}).code, 0);
    busy.Wait();
    ASSERT_EQ(stream.addAudioChunk({half.data(), half.size(), 16000}).code, 0);
    ASSERT_EQ(stream.addAudioChunk({half.data(), half.size(), 16000}).code, 0);
    // Opened only after both halves are queued, so the worker's next pop takes 160 + 160 = 320
    // samples at once. Opened earlier, the halves could arrive as two batches and the expected
    // counts would depend on timing.
    release.Open();
    ASSERT_EQ(stream.finish({mode}).code, 0);
    EXPECT_EQ(factory.record->chunks, (std::vector<int64_t>{480, 320}));
    // Both modes reach the processor unchanged, and draining the queue does not depend on which
    // one was asked for.
    EXPECT_EQ(factory.record->finishes, std::vector<int32_t>{static_cast<int32_t>(mode)});
    // 800 samples end at 50 ms of stream time: the batch started at 480, without a gap.
    const std::vector<StreamResult> results = log.Results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(
        std::get<IncrementalStreamResult>(results[1]).live_metrics.last_processed_timestamp_ms, 50);
    EXPECT_EQ(stream.addAudioChunk({half.data(), half.size(), 16000}).message,
              "Failed to buffer audio chunk");
  }
}

TEST(StreamingAsrEngine, DestructionDrainsTheQueueWithoutFinishing) {
  testing::Gate busy, release;
  ScriptedFactory factory([&](ScriptedProcessor&, const OwnedProcessorAudioChunk&) {
    // Both batches run this hook while the test opens `release` once, so the gates have to stay
    // open after the first Open.
    busy.Open();
    release.Wait();
    return Result(0, "");
  });
  ResultLog log;
  {
    StreamingAsrEngine stream(
        std::make_unique<StreamPipeline>(FullBuffer(), log.Callback(), factory));
    std::vector<float> samples(100, 0.0f);
    ASSERT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
    busy.Wait();
    ASSERT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
    ASSERT_EQ(stream.addAudioChunk({samples.data(), samples.size(), 16000}).code, 0);
    // Must come before the scope ends: the destructor joins the worker, which would otherwise
    // still be waiting at this gate, and the test would hang.
    release.Open();
  }
  // Read after the scope, when the worker has been joined. The two pushes of 100 made behind the
  // first batch were drained as one batch of 200.
  EXPECT_EQ(factory.record->chunks, (std::vector<int64_t>{100, 200}));
  EXPECT_TRUE(factory.record->finishes.empty());
}

TEST(AudioBuffer, RefusesEmptyMismatchedAndLateChunks) {
  AudioBuffer buffer;
  std::vector<float> samples(10, 1.0f);
  // Neither refused push may fix the buffer's rate, since the first accepted one below still
  // chooses it.
  EXPECT_FALSE(buffer.push({nullptr, 10, 16000}));
  EXPECT_FALSE(buffer.push({samples.data(), 0, 16000}));
  EXPECT_TRUE(buffer.push({samples.data(), 10, 0}));  // any first rate, even 0
  EXPECT_FALSE(buffer.push({samples.data(), 10, 16000}));
  EXPECT_TRUE(buffer.push({samples.data(), 4, 0}));
  // 10 + 4 samples: the push at 16000 between them was refused whole and left nothing behind.
  EXPECT_EQ(buffer.size(), 14u);
  EXPECT_TRUE(buffer.trySetFinished());
  // Only the first caller gets true. StreamingAsrEngine::finish relies on this to turn a second
  // finish into a call that does nothing.
  EXPECT_FALSE(buffer.trySetFinished());
  EXPECT_FALSE(buffer.push({samples.data(), 10, 0}));
  // Finished is not enough while 14 samples are queued; the worker's loop uses this test to keep
  // going until they are taken.
  EXPECT_FALSE(buffer.isFinishedAndEmpty());
  // Starts with a stray sample and a rate of -1 to show that popAll replaces both: the size
  // becomes 14, not 15.
  std::vector<float> out{9.0f};
  int32_t rate = -1;
  ASSERT_TRUE(buffer.popAll(out, rate));
  EXPECT_EQ(out.size(), 14u);
  EXPECT_EQ(rate, 0);
  EXPECT_TRUE(buffer.isFinishedAndEmpty());
  // A finished, empty buffer answers false at once instead of waiting for more audio, so a worker
  // that comes back for another batch can reach its loop test and end.
  EXPECT_FALSE(buffer.popAll(out, rate));
}

}  // namespace
}  // namespace vocarin
