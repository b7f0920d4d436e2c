#include "addon_support/stop_list.h"

#include <utility>

namespace addon_support {

StopList::Registration::Registration(Registration&& other) noexcept
    : list_(std::exchange(other.list_, nullptr)), id_(std::exchange(other.id_, 0)) {}

StopList::Registration& StopList::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    list_ = std::exchange(other.list_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void StopList::Registration::Reset() {
  if (list_ != nullptr) list_->Remove(id_);
  list_ = nullptr;
  id_ = 0;
}

StopList::Registration StopList::Add(Stop stop) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      const std::uint64_t id = next_id_++;
      stops_.emplace(id, std::move(stop));
      return Registration(this, id);
    }
  }
  if (stop) stop();
  return Registration();
}

void StopList::StopAll() {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  stopped_ = true;
  stopping_thread_ = std::this_thread::get_id();
  // Taken one at a time: a stop may reset the registration of one still to come.
  while (!stops_.empty()) {
    auto first = stops_.begin();
    running_ = first->first;
    Stop stop = std::move(first->second);
    stops_.erase(first);
    lock.unlock();
    if (stop) stop();
    lock.lock();
    running_ = 0;
    stop_done_.notify_all();
  }
}

bool StopList::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

void StopList::Remove(std::uint64_t id) {
  std::unique_lock lock(mu_);
  stops_.erase(id);
  // A stop that resets its own registration (or another's) runs on the stopping thread: no
  // wait there.
  if (stopping_thread_ == std::this_thread::get_id()) return;
  stop_done_.wait(lock, [&] { return running_ != id; });
}

}  // namespace addon_support
