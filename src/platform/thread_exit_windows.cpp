#include "platform/thread_exit.h"

#include <windows.h>

#include <stdexcept>
#include <utility>
#include <vector>

namespace kavrel::platform {
namespace {

// The thread's calls live on the heap, their address in a fiber-local slot
// (native, not the compiler's emulated storage). Windows calls the slot's
// callback with that address as the thread exits, once the C runtime and the
// threads library have finished with it.
struct ExitCalls {
  std::vector<std::pair<void (*)(void*), void*>> calls;
};

void WINAPI run_exit_calls(void* data) {
  auto* exit_calls = static_cast<ExitCalls*>(data);
  while (!exit_calls->calls.empty()) {
    const auto [callback, argument] = exit_calls->calls.back();
    exit_calls->calls.pop_back();
    callback(argument);
  }
  delete exit_calls;
}

DWORD exit_slot() {
  static const DWORD slot = [] {
    const DWORD allocated = ::FlsAlloc(&run_exit_calls);
    if (allocated == FLS_OUT_OF_INDEXES) throw std::runtime_error("no fiber-local slot is left");
    return allocated;
  }();
  return slot;
}

}  // namespace

void at_thread_exit(void (*callback)(void*), void* data) {
  const DWORD slot = exit_slot();
  auto* exit_calls = static_cast<ExitCalls*>(::FlsGetValue(slot));
  if (!exit_calls) {
    exit_calls = new ExitCalls;
    if (!::FlsSetValue(slot, exit_calls)) {
      delete exit_calls;
      throw std::runtime_error("cannot keep a thread's exit work");
    }
  }
  exit_calls->calls.emplace_back(callback, data);
}

}  // namespace kavrel::platform
