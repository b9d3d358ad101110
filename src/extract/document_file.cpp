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
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
}

DocumentFile DocumentFile::adopt(int fd, std::filesystem::path name) {
  DocumentFile file;
  file.name_ = std::move(name);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    file.error_ = "it is not a regular file";
    return file;
  }
  file.fd_ = fd;
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

DocumentFile::DocumentFile(DocumentFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      name_(std::move(other.name_)),
      size_(other.size_),
      error_(std::move(other.error_)),
      is_link_(other.is_link_) {}

DocumentFile& DocumentFile::operator=(DocumentFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    size_ = other.size_;
    error_ = std::move(other.error_);
    is_link_ = other.is_link_;
  }
  return *this;
}

DocumentFile::~DocumentFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<std::FILE, int (*)(std::FILE*)> DocumentFile::stream() const {
  if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), std::strerror(errno)));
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
  if (fd_ < 0) throw std::runtime_error(fmt::format("cannot open {}: {}", name_.string(), error_));
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(fmt::format("cannot read {}: {}", name_.string(), std::strerror(errno)));
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  out.resize(done);
  return out;
}

std::string DocumentFile::read_all(std::uint64_t max_bytes) const {
  std::string out;
  constexpr std::size_t kChunk = 1 << 16;
  for (;;) {
    std::string piece = read_at(out.size(), kChunk);
    if (out.size() + piece.size() > max_bytes)
      throw std::runtime_error(fmt::format("{} is larger than {} bytes", name_.string(), max_bytes));
    out += piece;
    if (piece.size() < kChunk) return out;
  }
}

}  // namespace kavrel
