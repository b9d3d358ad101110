#pragma once
// Cancellation of the work that runs on the current thread.
//
// The indexing worker installs its stop token for the length of its loop;
// the long steps of a task (document readers between pages, OCR through
// Tesseract's monitor, the model through llama.cpp's abort callback, the
// extraction child's wait) ask whether a stop was requested and give up
// early, so that stopping the service can wait for the worker instead of
// leaving it behind. Code that runs outside any scope is never cancelled.

#include <stop_token>

namespace kavrel {

// Makes `token` the current thread's stop token for the object's life.
class CancellationScope {
 public:
  explicit CancellationScope(std::stop_token token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

 private:
  std::stop_token token_;
  const std::stop_token* previous_;
};

// The current thread's stop token (one that never stops outside any scope).
std::stop_token current_stop_token();
// Whether the work on this thread has been asked to stop.
bool cancellation_requested();

}  // namespace kavrel
