/*
 * Opens, adopts and reads a document through a POSIX descriptor. Both the constructor and adopt()
 * set handle_ only for a regular file; otherwise they close what they hold and leave the reason in
 * error_. An open document is then read at an offset with pread, which leaves the file position
 * alone, or through a duplicate handed to stdio.
 */
#include "extract/document_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace kavrel {

DocumentFile::DocumentFile(const platform::Utf8Path& path) : name_(path) {
  // Non-blocking, so that a FIFO put where a document was cannot hold the
  // open; cleared again once fstat shows a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // With O_NOFOLLOW, open fails with ELOOP when the last part of the path is a link.
    is_link_ = errno == ELOOP;
    error_ = is_link_ ? "it is a symbolic link" : std::strerror(errno);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    error_ = "it is not a regular file";
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // Taken before close, which may change errno.
    error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
}

DocumentFile DocumentFile::adopt(platform::NativeHandle handle, platform::Utf8Path name) {
  DocumentFile file;
  file.name_ = std::move(name);
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // A refused descriptor is closed too: the caller has given it up either way and must not close
    // it again.
    if (fd >= 0) ::close(fd);
    file.error_ = "it is not a regular file";
    return file;
  }
  file.handle_ = fd;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

int DocumentFile::duplicate_descriptor() const {
  require_handle();
  const int copy = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), std::strerror(errno)));
  return copy;
}

std::FILE* DocumentFile::stream_over(int descriptor) {
  std::FILE* file = ::fdopen(descriptor, "rb");
  if (!file) ::close(descriptor);
  return file;
}

std::size_t DocumentFile::read_some(std::uint64_t offset, char* buffer, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    // A read interrupted by a signal has read nothing, so the same read is simply made again.
    if (errno != EINTR)
      throw std::runtime_error(fmt::format("cannot read {}: {}", name_.string(), std::strerror(errno)));
  }
}

}  // namespace kavrel
