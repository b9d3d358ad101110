#include "platform/process_alive.h"

#include <signal.h>

#include <cerrno>

namespace kavrel::platform {

bool process_is_running(long long pid) {
  // Signal 0 only asks; EPERM means it exists under another account.
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

}  // namespace kavrel::platform
