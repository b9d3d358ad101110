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

DocumentFile::DocumentFile(const std::filesystem::path& path) : name_(path) {
  // Non-blocking, so that a FIFO put where a document was cannot hold the
  // open; cleared again once fstat shows a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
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
    error_ = std::strerror(errno);
    ::close(fd);
    return;
  }
  handle_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
}

DocumentFile DocumentFile::adopt(platform::NativeHandle handle, std::filesystem::path name) {
  DocumentFile file;
  file.name_ = std::move(name);
  const int fd = static_cast<int>(handle);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    file.error_ = "it is not a regular file";
    return file;
  }
  file.handle_ = fd;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

int DocumentFile::duplicate_descriptor() const {
  if (handle_ == kNone) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  const int copy = ::fcntl(static_cast<int>(handle_), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), std::strerror(errno)));
  return copy;
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> DocumentFile::stream() const {
  const int copy = duplicate_descriptor();
  std::FILE* file = ::fdopen(copy, "rb");
  if (!file) {
    ::close(copy);
    throw std::runtime_error(fmt::format("cannot open {}", name_.string()));
  }
  // The duplicate shares the offset that an earlier reader moved.
  std::rewind(file);
  return {file, &std::fclose};
}

std::string DocumentFile::read_at(std::uint64_t offset, std::size_t n) const {
  if (handle_ == kNone) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got =
        ::pread(static_cast<int>(handle_), out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(fmt::format("cannot read {}: {}", name_.string(), std::strerror(errno)));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

}  // namespace kavrel
