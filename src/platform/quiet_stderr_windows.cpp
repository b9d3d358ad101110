#include "platform/quiet_stderr.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace kavrel::platform {

// The C runtime's descriptors: what fprintf(stderr) writes through.
QuietStderr::QuietStderr() noexcept {
  std::fflush(stderr);
  const int saved = ::_dup(2);
  if (saved < 0) return;  // no usable descriptor 2: run unsilenced
  const int null_fd = ::_open("NUL", _O_WRONLY | _O_NOINHERIT);
  if (null_fd < 0) {
    ::_close(saved);
    return;
  }
  if (::_dup2(null_fd, 2) < 0) {
    ::_close(null_fd);
    ::_close(saved);
    return;
  }
  ::_close(null_fd);
  saved_fd_ = saved;
}

QuietStderr::~QuietStderr() {
  if (saved_fd_ < 0) return;
  std::fflush(stderr);
  (void)::_dup2(saved_fd_, 2);
  ::_close(saved_fd_);
}

}  // namespace kavrel::platform
