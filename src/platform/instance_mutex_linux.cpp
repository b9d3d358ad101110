/*
 * Takes a flock on a file in the lock folder, writes the process id into it and keeps the
 * descriptor open as the sign of ownership. Closing the descriptor releases the lock, while the
 * file itself stays.
 */
#include "platform/instance_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kavrel::platform {

InstanceMutex::InstanceMutex(std::string name, std::function<std::filesystem::path()> lock_folder)
    : name_(std::move(name)), lock_folder_(std::move(lock_folder)) {}

bool InstanceMutex::try_take() {
  if (held_ >= 0) return true;
  const std::filesystem::path path = lock_folder_() / (name_ + ".lock");

  // Opened without truncation: emptying the file before the lock is ours would
  // wipe the holder's process id.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw std::runtime_error("Cannot open lock file " + path.string() + ": " + std::strerror(errno));
  }
  // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK, the one failure reported as
  // false.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return false;
    throw std::runtime_error("Cannot lock " + path.string() + ": " + std::strerror(error));
  }

  const std::string pid = std::to_string(::getpid());
  // Emptied first, or a shorter id would keep old digits: 678 over 12345 would read 67845.
  if (::ftruncate(fd, 0) != 0 || ::write(fd, pid.data(), pid.size()) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    ::close(fd);
    throw std::runtime_error("Cannot write lock file " + path.string() + ": " + std::strerror(error));
  }
  held_ = fd;
  return true;
}

InstanceMutex::~InstanceMutex() {
  if (held_ >= 0) ::close(static_cast<int>(held_));
}

}  // namespace kavrel::platform
