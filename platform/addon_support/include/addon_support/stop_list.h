#pragma once

// StopList: the producers an environment must stop before it ends (listeners, generations,
// uploads, streams): each registers how to stop it, and the environment's cleanup hook runs
// them all. Free of Node-API, so that it can be tested on its own.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace addon_support {

class StopList {
 public:
  using Stop = std::function<void()>;

  // Keeps one stop on the list; destroying it (or Reset) takes the stop off. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }

    // Takes the stop off the list. When StopAll is running it on another thread, waits until it
    // has returned, so whatever the stop refers to may be destroyed afterwards.
    void Reset();

   private:
    friend class StopList;
    Registration(StopList* list, std::uint64_t id) : list_(list), id_(id) {}

    StopList* list_ = nullptr;
    std::uint64_t id_ = 0;
  };

  StopList() = default;
  StopList(const StopList&) = delete;
  StopList& operator=(const StopList&) = delete;
  // Every registration must have been reset or destroyed before the list.
  ~StopList() = default;

  // Puts `stop` on the list. Once StopAll has begun, runs `stop` at once on this thread instead
  // and answers an empty registration: a producer started while its environment ends is
  // stopped as it starts.
  [[nodiscard]] Registration Add(Stop stop);

  // Runs every stop on the list once, in the order they were added, outside the list's lock (a
  // stop may add or reset registrations); later Adds run at once. Runs once: a second call does
  // nothing.
  void StopAll();

  // True once StopAll has begun.
  bool Stopped() const;

 private:
  void Remove(std::uint64_t id);

  // Lock order: mu_ is a leaf; no stop runs under it.
  mutable std::mutex mu_;
  std::condition_variable stop_done_;
  std::map<std::uint64_t, Stop> stops_;  // by id, which grows with each Add
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
  std::uint64_t running_ = 0;  // id of the stop StopAll is running, 0 when none
  std::thread::id stopping_thread_;
};

}  // namespace addon_support
