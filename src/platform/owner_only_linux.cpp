/*
 * Writes files that only their owner can open, and checks for that state by owner and mode bits.
 * The content is written only after the mode has been set to 0600.
 */
#include "platform/owner_only.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kavrel::platform {

namespace fs = std::filesystem;

void restrict_dir_to_owner(const fs::path& dir) noexcept { ::chmod(dir.c_str(), S_IRWXU); }

void write_owner_only_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot write " + path.string());
  // An older file keeps its mode through O_CREAT; take away what others had.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "Cannot restrict " + path.string());
  }
  const char* data = content.data();
  std::size_t left = content.size();
  // write may take only part of the data, so the loop goes on from where it stopped.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "Cannot write " + path.string());
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
}

bool is_owner_only(const fs::path& path) {
  // lstat judges a link itself, not its target.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  // Mode 0640 leaves 0040 under the mask, so it gives false.
  return info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace kavrel::platform
