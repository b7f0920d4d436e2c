#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "channel.h"
#include "error.h"
#include "thread.h"

namespace talvo::stream_control {

// The state of one running synthesis that its consumer, its worker threads and its joiner share
// (through std::shared_ptr): cancellation, completion, the first error and the samples produced.
// Every member may be called from any thread.
//
// Locks: `finished_mu_` and `error_mu_` are never held together, and each only for a read or a
// write of its own field.
class StreamControl {
 public:
  bool is_finished() const;
  bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  void cancel() { cancelled_.store(true, std::memory_order_release); }

  // Keeps `text` as the stream's error unless one is kept already, and cancels the stream. The
  // cancel happens under the error lock, so whoever sees the cancel and then reads error()
  // sees this failure's text.
  void fail(std::string text);

  // Marks the stream finished (all its threads have ended) and wakes every waiter.
  void finish();
  // Returns once the stream is finished.
  void wait() const;

  std::optional<std::string> error() const;
  // PCM samples handed to the consumer's channel so far.
  uint64_t samples() const { return samples_.load(std::memory_order_relaxed); }

 private:
  template <typename T>
  friend class CancellableSender;
  void add_samples(uint64_t n) { samples_.fetch_add(n, std::memory_order_relaxed); }

  mutable std::mutex finished_mu_;
  mutable std::condition_variable finished_cv_;
  bool finished_ = false;  // guarded by finished_mu_
  std::atomic<uint64_t> samples_{0};
  mutable std::mutex error_mu_;
  std::optional<std::string> error_;  // guarded by error_mu_
  std::atomic<bool> cancelled_{false};
};

enum class Send { kSent, kStopped };

// How long a sender waits before it tries a full channel again.
inline constexpr std::chrono::milliseconds kSendRetry{2};
// How long the consumer waits on an empty channel before it looks at the cancel flag again.
inline constexpr std::chrono::milliseconds kReceivePoll{10};

using Pcm = std::vector<float>;

// The sending end of one of a stream's channels, bound to the stream's control: it gives up when
// the stream is cancelled or the receiver is gone, and waits out a full channel in short sleeps.
template <typename T>
class CancellableSender {
 public:
  CancellableSender(channel::Sender<T> sender, std::shared_ptr<StreamControl> control)
      : sender_(std::move(sender)), control_(std::move(control)) {}

  // kStopped when the stream was cancelled or the receiver is gone; the item is destroyed then.
  Send send(T item) {
    for (;;) {
      if (control_->is_cancelled()) return Send::kStopped;
      switch (sender_.try_send(item)) {
        case channel::SendStatus::kSent:
          return Send::kSent;
        case channel::SendStatus::kClosed:
          return Send::kStopped;
        case channel::SendStatus::kFull:
          std::this_thread::sleep_for(kSendRetry);
          break;
      }
    }
  }

  // For the PCM channel: a failure becomes the stream's error (and cancels it); samples are
  // sent as send() does and counted once accepted. An empty array is sent like any other.
  Send send_pcm(base::Expected<Pcm, error::Error> result) requires std::is_same_v<T, Pcm> {
    if (!result) {
      control_->fail(result.error().to_string());
      return Send::kStopped;
    }
    Pcm samples = std::move(result).value();
    if (control_->is_cancelled()) return Send::kStopped;
    const uint64_t n = samples.size();
    for (;;) {
      switch (sender_.try_send(samples)) {
        case channel::SendStatus::kSent:
          control_->add_samples(n);
          return Send::kSent;
        case channel::SendStatus::kClosed:
          return Send::kStopped;
        case channel::SendStatus::kFull:
          std::this_thread::sleep_for(kSendRetry);
          if (control_->is_cancelled()) return Send::kStopped;
          break;
      }
    }
  }

  const std::shared_ptr<StreamControl>& control() const { return control_; }

 private:
  channel::Sender<T> sender_;
  std::shared_ptr<StreamControl> control_;
};

using PcmSender = CancellableSender<Pcm>;

// What SpeechStream::next gives: a chunk of samples, or none at the end; or the stream's error.
using Next = base::Expected<std::optional<Pcm>, error::Error>;

// The consumer's end of a synthesis: PCM chunks in stream order. Owned by one consumer.
// Destroying it cancels the stream and waits until its threads have ended.
class SpeechStream {
 public:
  SpeechStream(channel::Receiver<Pcm> pcm, std::shared_ptr<StreamControl> control,
               uint32_t sample_rate)
      : pcm_(std::move(pcm)), control_(std::move(control)), sample_rate_(sample_rate) {}
  SpeechStream(SpeechStream&&) noexcept = default;
  SpeechStream& operator=(SpeechStream&&) = delete;
  ~SpeechStream();

  // The next chunk, waiting for it as long as the stream runs. Once the stream is cancelled it
  // ends at once (chunks still queued are never delivered), with the stream's error if it
  // failed. The error is given once; every later call gives the end.
  Next next();

  uint32_t sample_rate() const { return sample_rate_; }
  const std::shared_ptr<StreamControl>& control() const { return control_; }

  // Hands the stream the thread that finishes it, to be joined once the stream has finished.
  void own_joiner(Thread joiner) { joiner_.emplace(std::move(joiner)); }

 private:
  Next end_of_stream();

  channel::Receiver<Pcm> pcm_;
  std::shared_ptr<StreamControl> control_;  // null once moved from
  uint32_t sample_rate_;
  bool done_ = false;
  std::optional<Thread> joiner_;  // joined after the destructor's wait
};

}  // namespace talvo::stream_control
