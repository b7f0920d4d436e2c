/*
 * Keeps the queue of offline transcriptions that a cancel chooses from: tickets join and leave it
 * under one mutex, and the chosen ticket's flag is polled by its own run.
 */
#include "cancel_check.h"

#include <algorithm>

namespace vocarin {

TranscriptionTicket::TranscriptionTicket(OfflineCancels& cancels) : cancels_(cancels) {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  cancels_.tickets_.push_back(this);
}

TranscriptionTicket::~TranscriptionTicket() {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  std::erase(cancels_.tickets_, this);
}

void TranscriptionTicket::hold() {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  holding_ = true;
}

void OfflineCancels::cancelOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tickets_.empty()) return;
  auto holder = std::find_if(tickets_.begin(), tickets_.end(),
                             [](const TranscriptionTicket* t) { return t->holding_; });
  TranscriptionTicket* target = holder != tickets_.end() ? *holder : tickets_.front();
  // Set while the mutex is held: the ticket's destructor needs the same mutex, so the target
  // cannot vanish first.
  target->stop_.store(true, std::memory_order_relaxed);
}

}  // namespace vocarin
