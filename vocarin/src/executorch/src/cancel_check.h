#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace vocarin {

// Whether one transcription has been asked to stop: a view of its own stop flag. A default
// check never fires (the passes of live streams and windowed steps).
class CancelCheck {
 public:
  CancelCheck() = default;
  // `stop` must outlive the check.
  explicit CancelCheck(const std::atomic<bool>* stop) : stop_(stop) {}

  bool requested() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

 private:
  const std::atomic<bool>* stop_ = nullptr;
};

class OfflineCancels;

// One offline transcription, from the moment it is asked for to its end: a place in its
// engine's OfflineCancels. Made on the asking thread (which may be another than the one that
// runs it), destroyed when the transcription ends; must be destroyed before its OfflineCancels.
class TranscriptionTicket {
 public:
  // Joins the queue as waiting for the engine.
  explicit TranscriptionTicket(OfflineCancels& cancels);
  // Leaves the queue.
  ~TranscriptionTicket();
  TranscriptionTicket(const TranscriptionTicket&) = delete;
  TranscriptionTicket& operator=(const TranscriptionTicket&) = delete;

  // The transcription now holds the engine (call with the engine mutex held).
  void hold();
  CancelCheck check() const { return CancelCheck(&stop_); }

 private:
  friend class OfflineCancels;
  OfflineCancels& cancels_;
  std::atomic<bool> stop_{false};
  bool holding_ = false;  // guarded by cancels_.mutex_
};

// The offline transcriptions asked of one engine and not yet ended, in the order they were
// asked for, and which of them holds the engine. One cancel stops at most one of them: the one
// holding the engine, or, when none does (a stream's model call holds it, or nothing has taken
// it yet), the oldest one waiting for it, which then stops as soon as it runs. A cancel made
// while none is asked for is forgotten. A repeated cancel goes to the same transcription
// until it ends, so it never spills over to one the host did not mean.
//
// The mutex is a leaf: held only to join, leave, take the engine or pick the target, never
// while waiting for anything else; the decoding loops read a ticket's flag without it.
class OfflineCancels {
 public:
  // Stops the transcription the rule above picks, if any. Never blocks on model work.
  void cancelOne();

 private:
  friend class TranscriptionTicket;
  std::mutex mutex_;
  std::vector<TranscriptionTicket*> tickets_;  // oldest request first
};

}  // namespace vocarin
