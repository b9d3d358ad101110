#include "platform/this_process.h"

#include <windows.h>

namespace kavrel::platform {

long long current_process_id() { return static_cast<long long>(::GetCurrentProcessId()); }

bool is_terminal(StandardStream stream) {
  const DWORD which = stream == StandardStream::input ? STD_INPUT_HANDLE
                      : stream == StandardStream::output ? STD_OUTPUT_HANDLE
                                                        : STD_ERROR_HANDLE;
  // A console handle has a console mode; a file or a pipe has none.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

void keep_memory_private() {}

void survive_closed_output() {}

}  // namespace kavrel::platform
