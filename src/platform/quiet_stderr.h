#pragma once
// Libraries that write progress straight to standard error (llama.cpp's
// loader) are kept quiet around one call: descriptor 2 of the C runtime points
// at the null device for the guard's life.

namespace kavrel::platform {

class QuietStderr {
 public:
  // Does nothing when there is no usable descriptor 2. Never throws.
  QuietStderr() noexcept;
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;
  bool active() const noexcept { return saved_fd_ >= 0; }

 private:
  int saved_fd_ = -1;
};

}  // namespace kavrel::platform
