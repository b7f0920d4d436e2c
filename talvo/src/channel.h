#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// A bounded first-in first-out channel between threads: any number of senders, one receiver.
// Sending never blocks (a full channel says so and the sender decides how to wait); receiving
// may wait, with or without a time limit. The channel is closed for the senders once the
// receiver is gone, and for the receiver once every sender is gone and the queued items have
// been taken.
namespace talvo::channel {

enum class SendStatus { kSent, kFull, kClosed };

// kEmpty: nothing arrived (at once, or within the time limit).
enum class RecvStatus { kItem, kEmpty, kClosed };

template <typename T>
struct Received {
  RecvStatus status = RecvStatus::kEmpty;
  std::optional<T> item;  // set exactly when status is kItem
};

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity);

namespace internal {

// Items live in a ring of `capacity` slots, allocated once.
template <typename T>
class Shared {
 public:
  explicit Shared(std::size_t capacity) : slots_(capacity) {}

  SendStatus try_send(T& item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!receiver_alive_) return SendStatus::kClosed;
      if (count_ == slots_.size()) return SendStatus::kFull;
      slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
      ++count_;
    }
    ready_.notify_one();
    return SendStatus::kSent;
  }

  // Waits until `deadline` (none: no limit) for an item or the close.
  template <typename Deadline>
  Received<T> recv(const Deadline* deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    auto ready = [&] { return count_ > 0 || senders_ == 0; };
    if (deadline == nullptr) {
      ready_.wait(lock, ready);
    } else if (!ready_.wait_until(lock, *deadline, ready)) {
      return {RecvStatus::kEmpty, std::nullopt};
    }
    return take_locked();
  }

  Received<T> try_recv() {
    std::lock_guard<std::mutex> lock(mu_);
    return take_locked();
  }

  void add_sender() {
    std::lock_guard<std::mutex> lock(mu_);
    ++senders_;
  }

  void drop_sender() {
    bool last;
    {
      std::lock_guard<std::mutex> lock(mu_);
      last = --senders_ == 0;
    }
    if (last) ready_.notify_all();
  }

  // Queued items are destroyed at once: nobody can take them any more.
  void drop_receiver() {
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard<std::mutex> lock(mu_);
      receiver_alive_ = false;
      dropped.swap(slots_);
      count_ = 0;
    }
  }

 private:
  Received<T> take_locked() {
    if (count_ == 0) {
      return {senders_ == 0 ? RecvStatus::kClosed : RecvStatus::kEmpty, std::nullopt};
    }
    Received<T> r{RecvStatus::kItem, std::move(slots_[head_])};
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return r;
  }

  std::mutex mu_;
  std::condition_variable ready_;  // an item arrived or the last sender left
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t senders_ = 1;
  bool receiver_alive_ = true;
};

}  // namespace internal

// A sending end. Copies are further senders of the same channel.
template <typename T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    if (shared_) shared_->add_sender();
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender() { reset(); }

  // Puts `item` into the channel without waiting. On kSent the item has been moved into the
  // channel; on kFull and kClosed it is left with the caller untouched.
  SendStatus try_send(T& item) {
    assert(shared_ && "send on a released sender");
    return shared_->try_send(item);
  }

  // Leaves the channel now instead of at destruction.
  void reset() {
    if (shared_) std::exchange(shared_, nullptr)->drop_sender();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Sender(std::shared_ptr<internal::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<internal::Shared<T>> shared_;
};

// The one receiving end; move-only.
template <typename T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { reset(); }

  // Waits without limit for an item; kClosed once every sender is gone and nothing is queued.
  Received<T> recv() {
    assert(shared_);
    return shared_->template recv<std::chrono::steady_clock::time_point>(nullptr);
  }

  // As recv(), but gives kEmpty when nothing arrived within `timeout`.
  template <typename Rep, typename Period>
  Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    assert(shared_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return shared_->recv(&deadline);
  }

  // Takes an item if one is queued, without waiting.
  Received<T> try_recv() {
    assert(shared_);
    return shared_->try_recv();
  }

  // Closes the channel for the senders now and destroys what is still queued.
  void reset() {
    if (shared_) std::exchange(shared_, nullptr)->drop_receiver();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> bounded(std::size_t capacity);
  explicit Receiver(std::shared_ptr<internal::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<internal::Shared<T>> shared_;
};

// A channel holding at most `capacity` (at least 1) items.
template <typename T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  assert(capacity > 0);
  auto shared = std::make_shared<internal::Shared<T>>(capacity);
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace talvo::channel
