/*
 * Plays the worker side of a speech stream with scripted lambdas and checks what the consumer sees
 * of order, errors, cancellation and teardown. Ends ties a sender and a stream to one
 * StreamControl, and Producer puts the worker and joiner threads around it. Samples travel through
 * the bounded channel to next(), while failure, cancel and finish travel through the shared
 * control. A stream's destructor waits for finish(), so a test that runs an Ends without a
 * Producer has to call finish() itself before the stream goes away.
 */
#include "stream_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_watchdog.h"
#include "thread.h"

namespace talvo::stream_control {
namespace {

using namespace std::chrono_literals;
using testing::Watchdog;

// A stream's two ends over a PCM channel of capacity 4, without model threads: tests play them.
struct Ends {
  std::shared_ptr<StreamControl> control = std::make_shared<StreamControl>();
  std::optional<PcmSender> sender;
  std::optional<SpeechStream> stream;

  // Both ends get the same control, so a cancel or failure raised at one end is seen at the other.
  Ends() {
    auto [tx, rx] = channel::bounded<Pcm>(4);
    sender.emplace(std::move(tx), control);
    stream.emplace(std::move(rx), control, 24000);
  }
};

// A producer thread with its joiner, as a stream runs them: the joiner finishes the stream
// after the producer has ended (and fails it when the producer threw).
class Producer {
 public:
  Producer(std::shared_ptr<StreamControl> control, std::function<void()> body)
      : control_(control), joiner_([control, body = std::move(body)] {
          auto worker = Thread::spawn(body);
          ASSERT_TRUE(worker.has_value());
          // A false join means the body threw. The failure is stored before finish(), so whoever
          // wakes on the finish already finds the error.
          if (!worker->join()) control->fail("inference thread panicked");
          control->finish();
        }) {}
  // Tests declare the Producer after the Ends, so it is destroyed first: the join completes, and
  // with it finish(), before the stream's destructor waits and before the captured references die.
  ~Producer() { joiner_.join(); }

 private:
  std::shared_ptr<StreamControl> control_;
  std::thread joiner_;
};

// The outer level tells error from success, the inner one chunk from end. An empty chunk still has
// an inner value, so it is no end.
bool is_end(const Next& n) { return n.has_value() && !n->has_value(); }

TEST(StreamControl, FirstFailureWinsAndCancels) {
  StreamControl c;
  EXPECT_FALSE(c.is_cancelled());
  EXPECT_EQ(c.error(), std::nullopt);
  c.fail("A");
  c.fail("B");
  EXPECT_EQ(c.error(), "A");
  EXPECT_TRUE(c.is_cancelled());
  // Failing cancels but does not finish; finishing stays with the joiner, once the workers are
  // gone.
  EXPECT_FALSE(c.is_finished());
}

TEST(StreamControl, OneOfRacingFailuresIsKeptAndSeenWithTheCancel) {
  Watchdog watchdog(10s);
  StreamControl c;
  // Holds the threads at a common start so that their fail() calls overlap.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      c.fail("thread " + std::to_string(i));
    });
  }
  // A reader that sees the cancel must also see the error stored with it.
  std::thread reader([&] {
    while (!c.is_cancelled()) std::this_thread::yield();
    EXPECT_TRUE(c.error().has_value());
  });
  go = true;
  for (auto& t : threads) t.join();
  reader.join();
  const std::string kept = c.error().value();
  // rfind with position 0 can match at the start alone, which makes this a prefix check: any of
  // the four may win.
  EXPECT_EQ(kept.rfind("thread ", 0), 0u);
  c.fail("later");
  EXPECT_EQ(c.error(), kept);
}

TEST(StreamControl, OneFinishReleasesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Watchdog watchdog(10s);
  StreamControl c;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      c.wait();
      ++released;
    });
  }
  // Gives the waiters time to block. One that arrives late does not break the test, because wait()
  // after finish() returns at once.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(released.load(), 0);
  c.finish();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(c.is_finished());
  // Finish is a lasting state, not a single wake-up; otherwise this call would hang.
  c.wait();
}

TEST(SpeechStream, DeliversChunksInOrderCountsSamplesAndEndsForGood) {
  Watchdog watchdog(10s);
  Ends e;
  Producer producer(e.control, [&] {
    EXPECT_EQ(e.sender->send_pcm(Pcm{1, 2, 3}), Send::kSent);
    EXPECT_EQ(e.sender->send_pcm(Pcm{}), Send::kSent) << "an empty chunk is sent like any other";
    EXPECT_EQ(e.sender->send_pcm(Pcm{4}), Send::kSent);
    e.sender.reset();  // closes the channel, as a worker's end does
  });
  EXPECT_EQ(e.stream->next().value(), Pcm({1, 2, 3}));
  EXPECT_EQ(e.stream->next().value(), Pcm());
  EXPECT_EQ(e.stream->next().value(), Pcm({4}));
  EXPECT_TRUE(is_end(e.stream->next()));
  EXPECT_TRUE(e.control->is_finished()) << "the end is reported only once the stream finished";
  EXPECT_TRUE(is_end(e.stream->next()));
  // 3 + 0 + 1 samples: the empty chunk is delivered but adds nothing.
  EXPECT_EQ(e.control->samples(), 4u);
  EXPECT_FALSE(e.control->is_cancelled());
  EXPECT_EQ(e.stream->sample_rate(), 24000u);
}

TEST(SpeechStream, GivesTheFirstErrorOnceInsteadOfQueuedChunksThenEnds) {
  Watchdog watchdog(10s);
  Ends e;
  Producer producer(e.control, [&] {
    ASSERT_EQ(e.sender->send_pcm(Pcm{1}), Send::kSent);
    ASSERT_EQ(e.sender->send_pcm(Pcm{2}), Send::kSent);
    // An error passed in place of samples becomes the stream's error, and the sender is told to
    // stop.
    EXPECT_EQ(e.sender->send_pcm(base::Unexpected(error::Error::InvalidData{"codec failed"})),
              Send::kStopped);
    e.control->fail("second failure");
    EXPECT_EQ(e.sender->send_pcm(Pcm{3}), Send::kStopped);
  });
  // Waiting for the finish fixes the order: both chunks are queued and the error is stored before
  // the first next(), which must then pass over the chunks.
  e.control->wait();
  const Next n = e.stream->next();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().to_string(), "codec failed");
  EXPECT_TRUE(is_end(e.stream->next()));
  EXPECT_TRUE(is_end(e.stream->next()));
  EXPECT_EQ(e.control->samples(), 2u) << "refused samples are not counted";
}

TEST(SpeechStream, CancelDropsQueuedChunksAndEndsWithoutError) {
  Watchdog watchdog(10s);
  Ends e;
  ASSERT_EQ(e.sender->send_pcm(Pcm{1}), Send::kSent);
  ASSERT_EQ(e.sender->send_pcm(Pcm{2}), Send::kSent);
  e.control->cancel();
  // Nobody has finished the stream yet, so next() on a cancelled stream must end without waiting
  // for that.
  EXPECT_TRUE(is_end(e.stream->next()));
  EXPECT_TRUE(is_end(e.stream->next()));
  EXPECT_EQ(e.sender->send(Pcm{3}), Send::kStopped);
  e.control->finish();
}

TEST(SpeechStream, CrashInAWorkerBecomesTheStreamError) {
  Watchdog watchdog(10s);
  Ends e;
  Producer producer(e.control, [&] {
    // Closing the channel before the throw opens a gap in which the stream looks ended. next() has
    // to hold out for the finish, or it would miss the error.
    e.sender.reset();
    throw std::runtime_error("boom");
  });
  const Next n = e.stream->next();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().to_string(), "inference thread panicked");
}

// Every place a stream's threads or its consumer can block ends once the stream is cancelled.
TEST(SpeechStream, CancelEndsEveryBlockingPoint) {
  Watchdog watchdog(20s);
  {
    SCOPED_TRACE("a sender waiting on a full channel");
    for (bool pcm : {true, false}) {
      Ends e;
      // With nobody reading, four chunks fill the channel and the fifth send has to block.
      for (int i = 0; i < 4; ++i) ASSERT_EQ(e.sender->send_pcm(Pcm{1}), Send::kSent);
      // -1 means that the send has not returned yet.
      std::atomic<int> result{-1};
      Producer producer(e.control, [&] {
        result = static_cast<int>(pcm ? e.sender->send_pcm(Pcm{2}) : e.sender->send(Pcm{2}));
      });
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(result.load(), -1) << "still waiting for room";
      e.control->cancel();
      // The joiner finishes after the body has returned, so the result is written by the time this
      // wait ends.
      e.control->wait();
      EXPECT_EQ(result.load(), static_cast<int>(Send::kStopped));
      EXPECT_EQ(e.control->samples(), 4u);
    }
  }
  {
    SCOPED_TRACE("the consumer waiting on an empty channel");
    Ends e;
    std::thread canceller([&] {
      std::this_thread::sleep_for(30ms);
      e.control->cancel();
    });
    EXPECT_TRUE(is_end(e.stream->next()));
    canceller.join();
    e.control->finish();
  }
  {
    SCOPED_TRACE("a sender whose receiver is gone");
    // Built without Ends, because here the test itself must drop the receiver that Ends would move
    // into the stream.
    auto control = std::make_shared<StreamControl>();
    auto [tx, rx] = channel::bounded<Pcm>(4);
    PcmSender sender(std::move(tx), control);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(sender.send_pcm(Pcm{1}), Send::kSent);
    std::thread receiver_leaves([&rx = rx] {
      std::this_thread::sleep_for(30ms);
      rx.reset();
    });
    EXPECT_EQ(sender.send_pcm(Pcm{2}), Send::kStopped);
    EXPECT_EQ(sender.send(Pcm{2}), Send::kStopped);
    receiver_leaves.join();
    EXPECT_FALSE(control->is_cancelled()) << "a closed channel is no failure";
    EXPECT_EQ(control->samples(), 4u);
  }
}

TEST(SpeechStream, ASlowConsumerFallsBehindByNoMoreThanTheChannelHolds) {
  Watchdog watchdog(20s);
  constexpr int kChunks = 40;
  constexpr std::size_t kChunk = 100;
  Ends e;
  Producer producer(e.control, [&] {
    for (int i = 0; i < kChunks; ++i) {
      if (e.sender->send_pcm(Pcm(kChunk, static_cast<float>(i))) != Send::kSent) return;
    }
    e.sender.reset();
  });
  uint64_t read = 0;
  for (int i = 0;; ++i) {
    // A pause before reads 0, 8, 16 and so on lets the producer run into the full channel.
    if (i % 8 == 0) std::this_thread::sleep_for(5ms);
    // Sampled before next(): taking a chunk first would free a slot, and the producer could then
    // be 500 samples ahead of `read` instead of 400.
    const uint64_t produced = e.control->samples();
    EXPECT_LE(produced, read + 4 * kChunk) << "at most the 4 chunks the channel holds";
    Next n = e.stream->next();
    ASSERT_TRUE(n.has_value());
    if (!n->has_value()) break;
    // Chunk i is filled with the value i, so after 700 samples read the next chunk must hold 7.
    ASSERT_EQ((**n)[0], static_cast<float>(read / kChunk));
    read += (*n)->size();
  }
  EXPECT_EQ(read, kChunks * kChunk);
}

TEST(SpeechStream, DestroyingItCancelsThenWaitsForTheThreads) {
  Watchdog watchdog(10s);
  auto e = std::make_unique<Ends>();
  std::atomic<bool> producer_ended{false};
  auto control = e->control;
  Producer producer(control, [&, sender = std::move(*e->sender)]() mutable {
    // Nothing reads, so the loop blocks once the channel is full and stays there until the stream
    // is destroyed.
    while (sender.send_pcm(Pcm{1}) == Send::kSent) {
    }
    // Delays the producer's end after the stop, so a destructor that cancelled without waiting
    // would return before the flag below is set.
    std::this_thread::sleep_for(20ms);
    producer_ended = true;
  });
  e->sender.reset();
  std::this_thread::sleep_for(20ms);
  e->stream.reset();
  EXPECT_TRUE(control->is_cancelled());
  EXPECT_TRUE(control->is_finished());
  EXPECT_TRUE(producer_ended.load());
  EXPECT_EQ(control->error(), std::nullopt);
}

TEST(SpeechStream, DestroyingAFinishedStreamDoesNotWait) {
  Watchdog watchdog(10s);
  Ends e;
  e.sender.reset();
  e.control->finish();
  e.stream.reset();
  EXPECT_TRUE(e.control->is_cancelled());
  // The stream outlives the Ends it was moved from, whose sender is gone and whose control is
  // finished, and must still report a plain end.
  SpeechStream moved_from = [] {
    Ends inner;
    inner.control->finish();
    return std::move(*inner.stream);
  }();
  EXPECT_TRUE(is_end(moved_from.next()));
}

}  // namespace
}  // namespace talvo::stream_control
