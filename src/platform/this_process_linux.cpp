/*
 * Wraps the process id, the terminal test and two process-wide settings in single system or C
 * library calls.
 */
#include "platform/this_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace kavrel::platform {

long long current_process_id() { return static_cast<long long>(::getpid()); }

bool is_terminal(StandardStream stream) {
  const int fd = stream == StandardStream::input ? STDIN_FILENO
                 : stream == StandardStream::output ? STDOUT_FILENO
                                                   : STDERR_FILENO;
  return ::isatty(fd) != 0;
}

void keep_memory_private() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

// An ignored signal stays ignored across fork and exec, so child programs start with this setting
// as well.
void survive_closed_output() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kavrel::platform
