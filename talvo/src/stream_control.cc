/*
 * Ends a stream in one of two ways: a cancel or failure sets a flag that next() polls, while
 * normal completion closes the channel and next() then waits for finish(). Both paths read the
 * kept error last.
 */
#include "stream_control.h"

#include "tensor/error.h"

namespace talvo::stream_control {

bool StreamControl::is_finished() const {
  std::lock_guard<std::mutex> lock(finished_mu_);
  return finished_;
}

void StreamControl::fail(std::string text) {
  std::lock_guard<std::mutex> lock(error_mu_);
  if (!error_) error_ = std::move(text);
  cancelled_.store(true, std::memory_order_release);
}

void StreamControl::finish() {
  {
    std::lock_guard<std::mutex> lock(finished_mu_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

void StreamControl::wait() const {
  std::unique_lock<std::mutex> lock(finished_mu_);
  // The predicate returns at once if finish() ran earlier, and ignores spurious wakeups.
  finished_cv_.wait(lock, [this] { return finished_; });
}

std::optional<std::string> StreamControl::error() const {
  std::lock_guard<std::mutex> lock(error_mu_);
  return error_;
}

SpeechStream::~SpeechStream() {
  if (!control_) return;
  control_->cancel();
  // The receiver is still open here, so a sender facing a full channel leaves through the cancel
  // flag.
  control_->wait();
}

Next SpeechStream::end_of_stream() {
  done_ = true;
  if (auto text = control_->error()) {
    return base::Unexpected(error::Error(error::Error::Tensor{tensor::Error::Msg(*text)}));
  }
  return std::optional<Pcm>();
}

Next SpeechStream::next() {
  if (done_) return std::optional<Pcm>();
  for (;;) {
    if (control_->is_cancelled()) return end_of_stream();
    auto r = pcm_.recv_timeout(kReceivePoll);
    switch (r.status) {
      case channel::RecvStatus::kItem:
        return std::move(r.item);
      case channel::RecvStatus::kEmpty:
        break;
      case channel::RecvStatus::kClosed:
        // A closed channel can precede the last thread's end; waiting lets a late failure still be
        // reported.
        control_->wait();
        return end_of_stream();
    }
  }
}

}  // namespace talvo::stream_control
