// Sleeping until something happens: a key, a change in the driver, or a deadline. The waiting
// passes of the program sleep here instead of spinning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tav::platform {

class idle_waiter {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~idle_waiter() = default;
  // Returns true when an event has come since the last call (at once if one came before this
  // call), false when the deadline passed first. Without a deadline it sleeps until an event.
  virtual bool wait_for_event(std::optional<time_point> deadline) = 0;
};

// A waiter that other threads (the keyboard reader, the driver watcher) wake with notify(). An
// event that comes while nobody waits is kept for the next wait, so that a change between a
// pass's look at the world and its sleep is never slept through.
class event_gate final : public idle_waiter {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++events_;
    }
    cv_.notify_all();
  }
  bool wait_for_event(std::optional<time_point> deadline) override {
    std::unique_lock lock(mutex_);
    const auto came = [&] { return events_ != seen_; };
    bool woken = true;
    if (deadline)
      woken = cv_.wait_until(lock, *deadline, came);
    else
      cv_.wait(lock, came);
    seen_ = events_;
    return woken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t events_ = 0, seen_ = 0;
};

}  // namespace tav::platform
