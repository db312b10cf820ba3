// A mutual-exclusion lock whose wait can be given a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace presence {

/// A mutual-exclusion lock whose wait can be given a deadline (std::unique_lock's try_lock_until).
/// std::timed_mutex would do, but its bounded wait goes through a system call that the thread
/// sanitizer does not follow, which then takes every unlock for a fault.
class TimedLock {
 public:
  void lock() {
    std::unique_lock guard(m_);
    free_.wait(guard, [&] { return !held_; });
    held_ = true;
  }

  template <class Clock, class Duration>
  bool try_lock_until(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock guard(m_);
    if (!free_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace presence
