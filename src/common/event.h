#pragma once
// A flag that threads can wait on, set and cleared at any time.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kavrel {

class Event {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      flag_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    flag_ = false;
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return flag_;
  }
  // True when the flag is set, at once or within `timeout`.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return flag_; });
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return flag_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace kavrel
