#include "store/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "store/config_loader.h"
#endif

namespace kavrel {

SingleInstance::SingleInstance(std::string app_id) : app_id_(std::move(app_id)) {}

#if defined(_WIN32)

// The mutex handle is never closed: the name stays taken until the process ends.
bool SingleInstance::is_already_running() {
  ::CreateMutexA(nullptr, FALSE, app_id_.c_str());
  return ::GetLastError() == ERROR_ALREADY_EXISTS;
}

SingleInstance::~SingleInstance() = default;

#else

bool SingleInstance::is_already_running() {
  if (fd_ >= 0) return false;
  const std::filesystem::path path = get_runtime_base_dir() / (app_id_ + ".lock");

  // Opened without truncation: emptying the file before the lock is ours would
  // wipe the holder's process id.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("Cannot open lock file " + path.string() + ": " + std::strerror(errno));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return true;
    throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(error));
  }

  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("Cannot write lock file " + path.string() + ": " + std::strerror(error));
  }
  fd_ = fd;
  return false;
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace kavrel
