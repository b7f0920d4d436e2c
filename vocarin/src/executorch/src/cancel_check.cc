#include "cancel_check.h"

#include <algorithm>

namespace vocarin {

OfflineCancels::Ticket::Ticket(OfflineCancels& cancels) : cancels_(cancels) {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  cancels_.tickets_.push_back(this);
}

OfflineCancels::Ticket::~Ticket() {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  std::erase(cancels_.tickets_, this);
}

void OfflineCancels::Ticket::hold() {
  std::lock_guard<std::mutex> lock(cancels_.mutex_);
  holding_ = true;
}

void OfflineCancels::cancelOne() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tickets_.empty()) return;
  auto holder =
      std::find_if(tickets_.begin(), tickets_.end(), [](const Ticket* t) { return t->holding_; });
  Ticket* target = holder != tickets_.end() ? *holder : tickets_.front();
  target->stop_.store(true, std::memory_order_relaxed);
}

}  // namespace vocarin
