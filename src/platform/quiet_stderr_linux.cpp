#include "platform/quiet_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace kavrel::platform {

QuietStderr::QuietStderr() noexcept {
  std::fflush(stderr);
  const int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) return;  // no usable descriptor 2: run unsilenced
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(saved);
    return;
  }
  if (::dup2(null_fd, 2) < 0) {
    ::close(null_fd);
    ::close(saved);
    return;
  }
  ::close(null_fd);
  saved_fd_ = saved;
}

QuietStderr::~QuietStderr() {
  if (saved_fd_ < 0) return;
  std::fflush(stderr);
  (void)::dup2(saved_fd_, 2);  // a failed restore is ignored: the call itself succeeded
  ::close(saved_fd_);
}

}  // namespace kavrel::platform
