#pragma once
// A long transfer that the user may stop with Ctrl+C and that must then end
// tidily (files closed, the partial result kept) rather than with the process.

#include <atomic>

namespace kavrel::platform {

// For its life, Ctrl+C sets `flag` instead of ending the program; the earlier
// handling comes back when it ends. Where the process ignores interrupts
// (started in the background), it leaves them ignored. One at a time.
class InterruptFlag {
 public:
  explicit InterruptFlag(std::atomic<bool>& flag);
  ~InterruptFlag();
  InterruptFlag(const InterruptFlag&) = delete;
  InterruptFlag& operator=(const InterruptFlag&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace kavrel::platform
