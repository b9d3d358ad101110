#include "platform/interrupt.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace kavrel {
namespace {

// Set while ask_console_question waits: the interrupt then answers the question
// instead of ending the process.
std::atomic<HANDLE> question_interrupt{nullptr};

// Set by hold_interrupts: the request is kept for wait_for_interrupt.
HANDLE held_interrupt = nullptr;
std::atomic<int> held_code{0};

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (HANDLE answered = question_interrupt.load()) {
        ::SetEvent(answered);
        return TRUE;
      }
      if (held_interrupt) {
        held_code = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? 2 : 15;
        ::SetEvent(held_interrupt);
        // Past the handler's return a closing console ends the process: give
        // the service its few seconds to stop in order.
        if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) ::Sleep(5000);
        return TRUE;
      }
      if (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) return FALSE;
      {
        static constexpr char kText[] = "\nInterrupted by user\n";
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), kText, sizeof kText - 1, &written, nullptr);
        ::ExitProcess(0);
      }
    default:
      return FALSE;
  }
}

}  // namespace

void end_process_on_interrupt() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

void hold_interrupts() {
  if (!held_interrupt) held_interrupt = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int wait_for_interrupt(std::chrono::milliseconds timeout) {
  if (!held_interrupt) return 0;
  if (::WaitForSingleObject(held_interrupt, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return 0;
  return held_code.load();
}

// The line is read on a thread of its own, so that the interrupt can answer
// while ReadFile blocks; an interrupted read is cancelled, or left to end with
// the process where the console cannot cancel it.
std::optional<std::string> ask_console_question(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);

  struct Reading {
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::string answer;
  };
  auto* reading = new Reading;
  HANDLE interrupted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const bool handler_installed = ::SetConsoleCtrlHandler(on_console_event, TRUE);
  question_interrupt.store(interrupted);

  HANDLE reader = ::CreateThread(
      nullptr, 0,
      [](LPVOID context) -> DWORD {
        auto* state = static_cast<Reading*>(context);
        const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
        for (;;) {
          char c = 0;
          DWORD n = 0;
          if (!::ReadFile(input, &c, 1, &n, nullptr) || n == 0 || c == '\n') break;
          if (c != '\r') state->answer += c;
        }
        ::SetEvent(state->done);
        return 0;
      },
      reading, 0, nullptr);

  std::optional<std::string> result;
  if (!reader) {
    result = std::string();
  } else {
    const HANDLE waits[2] = {reading->done, interrupted};
    const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
      result = reading->answer;
    } else {
      ::CancelSynchronousIo(reader);
    }
    if (::WaitForSingleObject(reader, which == WAIT_OBJECT_0 ? INFINITE : 200) == WAIT_OBJECT_0) {
      ::CloseHandle(reading->done);
      delete reading;
    }  // else the blocked reader keeps its state until the process ends
    ::CloseHandle(reader);
  }
  question_interrupt.store(nullptr);
  if (handler_installed) ::SetConsoleCtrlHandler(on_console_event, FALSE);
  ::CloseHandle(interrupted);
  return result;
}

}  // namespace kavrel
