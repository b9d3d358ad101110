#include "platform/thread_exit.h"

#include <utility>
#include <vector>

namespace kavrel::platform {
namespace {

// glibc keeps thread_local objects in the thread's own block until every
// destructor has run, so here a destructor is the hook.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
  ~ExitCalls() {
    while (!calls.empty()) {
      const auto [callback, data] = calls.back();
      calls.pop_back();
      callback(data);
    }
  }
};

thread_local ExitCalls exit_calls;

}  // namespace

void at_thread_exit(void (*callback)(void*), void* data) { exit_calls.calls.emplace_back(callback, data); }

}  // namespace kavrel::platform
