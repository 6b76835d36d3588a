// Sleeping until something happens: a key, a change in the driver, or a timeout. The waiting
// passes of the program sleep here instead of spinning.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tav::platform {

class idle_waiter {
 public:
  virtual ~idle_waiter() = default;
  // Returns when an event has come since the last call, or after timeout.
  virtual void wait_for_event(std::chrono::microseconds timeout) = 0;
};

// A waiter that other threads (the keyboard reader, the driver watcher) wake with notify().
class event_gate final : public idle_waiter {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++events_;
    }
    cv_.notify_all();
  }
  void wait_for_event(std::chrono::microseconds timeout) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return events_ != seen_; });
    seen_ = events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t events_ = 0, seen_ = 0;
};

}  // namespace tav::platform
