#include "platform/interrupt_flag.h"

#include <windows.h>

namespace kavrel::platform {
namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};

// Runs on a thread the console starts; handlers added later are asked first,
// so this one answers before the program's own ending handler.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* flag = g_flag.load();
  if (!flag) return FALSE;
  flag->store(true);
  return TRUE;
}

}  // namespace

// A process started with interrupts ignored gets no CTRL_C_EVENT at all, so it stays ignored.
InterruptFlag::InterruptFlag(std::atomic<bool>& flag) {
  flag.store(false);
  g_flag.store(&flag);
  installed_ = ::SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

InterruptFlag::~InterruptFlag() {
  if (installed_) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  g_flag.store(nullptr);
}

}  // namespace kavrel::platform
